#include "net/observe/anti_freeze.h"

#include "common/text.h"
#include "platform/application.h"

namespace morva {

namespace {
TIdAntiFreezeBase* GCurrentPump = nullptr;
int GPumpDepth = 0;  // main thread only
}

int TIdAntiFreezeBase::PumpDepth() { return GPumpDepth; }

TIdAntiFreezeBase* CurrentPump() { return GCurrentPump; }

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    GCurrentPump = this;
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() { GCurrentPump = nullptr; }

bool TIdAntiFreezeBase::PumpInUse() {
    return GCurrentPump && IsMainThread() && GCurrentPump->Active();
}

void TIdAntiFreezeBase::ProcessIfNeeded(bool AIdle, bool AOverride) {
    if (!PumpInUse()) return;
    if (!AIdle && GCurrentPump->OnlyWhenIdle() && !AOverride) return;
    ++GPumpDepth;
    try {
        GCurrentPump->PumpMessages();
    } catch (...) {
        --GPumpDepth;
        throw;
    }
    --GPumpDepth;
}

void TIdAntiFreeze::PumpMessages() {
    TApplication* application = Application();
    if (!application) return;
    if (ApplicationHasPriority())
        application->ProcessMessages();
    else
        application->ProcessOneMessage();
}

}  // namespace morva

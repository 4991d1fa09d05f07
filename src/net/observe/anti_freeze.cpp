/*
 * Lets blocking network calls run the window's message handling between their waits.
 * ProcessIfNeeded goes through the one pump in force, shared in GCurrentPump, and does nothing off
 * the main thread or without an active pump.
 */
#include "net/observe/anti_freeze.h"

#include "common/text.h"
#include "platform/application.h"

namespace morva {

namespace {
TIdAntiFreezeBase* GCurrentPump = nullptr;
int GPumpDepth = 0;  // main thread only
}

// Pumps run on the main thread only: on any other thread no call is nested in one.
int TIdAntiFreezeBase::PumpDepth() { return IsMainThread() ? GPumpDepth : 0; }

TIdAntiFreezeBase* CurrentPump() { return GCurrentPump; }

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    GCurrentPump = this;
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() { GCurrentPump = nullptr; }

bool TIdAntiFreezeBase::PumpInUse() {
    return IsMainThread() && GCurrentPump && GCurrentPump->Active();
}

void TIdAntiFreezeBase::ProcessIfNeeded(bool AIdle, bool AOverride) {
    if (!PumpInUse()) return;
    if (!AIdle && GCurrentPump->OnlyWhenIdle() && !AOverride) return;
    // Raised for the time of the pump call and lowered on both ways out, so an exception from a
    // window handler still leaves the depth as it was.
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

#include "net/core/component.h"

#include <mutex>

#include "net/socket/stack.h"

namespace morva {

namespace {

// A local static is built on first use, so components constructed during static initialization
// find the mutex ready.
std::mutex& StackLock() {
    static std::mutex lock;
    return lock;
}

int GStackUsers = 0;

}  // namespace

const char* StatusText(TIdStatus AStatus) {
    switch (AStatus) {
        case hsResolving: return "Resolving hostname %s.";
        case hsConnecting: return "Connecting to %s.";
        case hsConnected: return "Connected.";
        case hsDisconnecting: return "Disconnecting.";
        case hsDisconnected: return "Disconnected.";
        case hsStatusText:
        case ftpTransfer:
        case ftpReady:
        case ftpAborted: return "%s";
        case hsSocksConnecting: return "Connecting via %s.";
    }
    return "";
}

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    std::lock_guard<std::mutex> guard(StackLock());
    if (++GStackUsers == 1) {
        try {
            SetSharedStack(NewStack());
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so the count is
            // taken back here.
            --GStackUsers;
            throw;
        }
    }
}

TIdComponent::~TIdComponent() {
    std::lock_guard<std::mutex> guard(StackLock());
    if (--GStackUsers == 0) SetSharedStack(nullptr);
}

int TIdComponent::StackUserCount() {
    std::lock_guard<std::mutex> guard(StackLock());
    return GStackUsers;
}

void TIdComponent::ReportStatus(TIdStatus AStatus, const std::string& AArgument) {
    if (!OnStatus || FEventsDetached) return;
    std::string text = StatusText(AStatus);
    auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, AArgument);
    OnStatus(this, AStatus, text);
}

void TIdComponent::StartWork(TWorkMode AWorkMode, std::int64_t AWorkCountMax) {
    TWorkCounter& work = FWork[AWorkMode];
    if (++work.Level == 1) {
        work.Count = 0;
        if (OnWorkBegin && !FEventsDetached) OnWorkBegin(this, AWorkMode, AWorkCountMax);
        if (OnSessionWorkBegin && !FEventsDetached) OnSessionWorkBegin(this, AWorkMode, AWorkCountMax);
    }
}

void TIdComponent::AdvanceWork(TWorkMode AWorkMode, std::int64_t AWorkCount) {
    TWorkCounter& work = FWork[AWorkMode];
    if (work.Level <= 0) return;
    work.Count += AWorkCount;
    if (OnWork && !FEventsDetached) OnWork(this, AWorkMode, work.Count);
    if (OnSessionWork && !FEventsDetached) OnSessionWork(this, AWorkMode, work.Count);
}

void TIdComponent::FinishWork(TWorkMode AWorkMode) {
    TWorkCounter& work = FWork[AWorkMode];
    bool outermost = work.Level == 1;
    --work.Level;
    if (outermost && OnWorkEnd && !FEventsDetached) OnWorkEnd(this, AWorkMode);
    if (outermost && OnSessionWorkEnd && !FEventsDetached) OnSessionWorkEnd(this, AWorkMode);
}

}  // namespace morva

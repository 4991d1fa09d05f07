// The base of every network component: status reports, work events, and the
// process-wide socket stack that lives while at least one network component does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/component.h"

namespace morva {

// The common root of connections, I/O handlers, intercepts and the message pump.
class TIdBaseComponent : public TComponent {
public:
    using TComponent::TComponent;
};

enum TIdStatus {
    hsResolving,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText,
    ftpTransfer,
    ftpReady,
    ftpAborted,
    hsSocksConnecting  // a connection through a SOCKS proxy: its version, host and port
};

enum TWorkMode { wmRead, wmWrite };

class TIdComponent;
using TIdStatusEvent = std::function<void(TComponent* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkBeginEvent = std::function<void(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* ASender, TWorkMode AWorkMode)>;
using TNotifyEvent = std::function<void(TComponent* ASender)>;

// The text of a status; "%s" stands for the status argument.
const char* StatusText(TIdStatus AStatus);

class TIdComponent : public TIdBaseComponent {
public:
    // Counts this component as a user of the shared socket stack, creating the stack
    // for the first user. A failed creation is taken back and propagates.
    explicit TIdComponent(TComponent* AOwner);
    ~TIdComponent() override;

    TIdStatusEvent OnStatus;
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;
    // The same work, raised right after the events above for a session layered on the
    // component, so that the component's owner keeps the events above for itself.
    TWorkBeginEvent OnSessionWorkBegin;
    TWorkEvent OnSessionWork;
    TWorkEndEvent OnSessionWorkEnd;

    // Raises OnStatus with the status's text, "%s" filled with AArgument.
    void ReportStatus(TIdStatus AStatus, const std::string& AArgument = std::string());

    // Work units nest per mode; only the outermost raises OnWorkBegin / OnWorkEnd, and
    // counts are running totals of the outermost unit.
    virtual void StartWork(TWorkMode AWorkMode, std::int64_t AWorkCountMax);
    virtual void AdvanceWork(TWorkMode AWorkMode, std::int64_t AWorkCount);
    virtual void FinishWork(TWorkMode AWorkMode);

    // The number of live network components (the shared stack's users).
    static int StackUserCount();

    // From now on no event of this component is raised: its handlers may belong to an
    // owner that is gone.
    void DetachForDeferredFree() override { FEventsDetached = true; }

protected:
    bool EventsDetached() const { return FEventsDetached; }

private:
    bool FEventsDetached = false;
    struct TWorkCounter {
        std::int32_t Level = 0;
        std::int64_t Count = 0;
    };
    TWorkCounter FWork[2];
};

}  // namespace morva

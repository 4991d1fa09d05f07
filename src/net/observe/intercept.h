// Connection observers: an intercept sees a connection open and close and every block
// of bytes it receives or is about to send, and may change those bytes; the event log
// turns what it sees into texts and hands them to the application.
#pragma once

#include <functional>
#include <string>

#include "net/core/component.h"
#include "platform/stream.h"

namespace morva {

class TIdConnectionIntercept;

using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
using TIdInterceptStreamEvent = std::function<void(TIdConnectionIntercept* ASender, TStream& AStream)>;

// The intercept base: four application events, and every notification passed on to an
// optional nested intercept. Outgoing data passes this intercept before the nested one;
// incoming data passes the nested one first.
class TIdConnectionIntercept : public TIdBaseComponent {
public:
    using TIdBaseComponent::TIdBaseComponent;

    // The connection served, from InterceptConnect to InterceptDisconnect; forgotten
    // when that connection is destroyed.
    TComponent* AttachedConnection() const { return FAttachedConnection; }

    // The intercept every notification is passed on to. Registers for its free
    // notification, so it is cleared when that intercept is destroyed. A value whose
    // chain of nested intercepts leads back to this one is refused with EIdException.
    TIdConnectionIntercept* NestedIntercept() const { return FNestedIntercept; }
    void SetNestedIntercept(TIdConnectionIntercept* AValue);

    TIdInterceptNotifyEvent OnConnect;
    TIdInterceptNotifyEvent OnDisconnect;
    TIdInterceptStreamEvent OnReceive;
    TIdInterceptStreamEvent OnSend;

    // Pass a notification on to the nested intercept, when one is set.
    virtual void ForwardConnect(TComponent* AConnection);
    virtual void ForwardDisconnect();
    virtual void ForwardReceive(TStream& AStream);
    virtual void ForwardSend(TStream& AStream);

    // AttachedConnection := AConnection; OnConnect; ForwardConnect.
    virtual void InterceptConnect(TComponent* AConnection);
    // ForwardDisconnect; OnDisconnect; AttachedConnection := none.
    virtual void InterceptDisconnect();
    // ForwardReceive; then OnReceive and the stream's position back to its start.
    virtual void InterceptReceive(TStream& AStream);
    // OnSend and the stream's position back to its start; then ForwardSend.
    virtual void InterceptSend(TStream& AStream);

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    TComponent* FAttachedConnection = nullptr;
    TIdConnectionIntercept* FNestedIntercept = nullptr;
};

// An intercept that reports status changes and data as texts through three abstract
// emit operations. While Active is false it does nothing at all (no base behaviour,
// no event).
class TIdLogBase : public TIdConnectionIntercept {
public:
    using TIdConnectionIntercept::TIdConnectionIntercept;
    // Sets Active false first. CloseLog runs here as this class's (a no-op): a subclass
    // that overrides CloseLog calls SetActive(false) in its own destructor.
    ~TIdLogBase() override;

    bool Active() const { return FActive; }
    // While Loading() the value is only remembered and applied by Loaded(). Otherwise a
    // changed value is stored and OpenLog (true) or CloseLog (false) runs; setting the
    // current value again does nothing.
    virtual void SetActive(bool AValue);

    // Put a time stamp (NowText) into the AText of each data report. Default true.
    bool LogTime() const { return FLogTime; }
    void SetLogTime(bool AValue) { FLogTime = AValue; }

    // Show line ends in data reports as "<EOL>" (CR LF), "<CR>" and "<LF>". Default true.
    bool ReplaceCRLF() const { return FReplaceCRLF; }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

    // Base behaviour, then the status "Connected.".
    void InterceptConnect(TComponent* AConnection) override;
    // The status "Disconnected.", then the base behaviour.
    void InterceptDisconnect() override;
    // Base behaviour, then the data report through EmitReceived / EmitSent.
    void InterceptReceive(TStream& AStream) override;
    void InterceptSend(TStream& AStream) override;

protected:
    virtual void CloseLog() {}
    virtual void EmitStatus(const std::string& AText) = 0;
    virtual void EmitReceived(const std::string& AText, const std::string& AData) = 0;
    virtual void EmitSent(const std::string& AText, const std::string& AData) = 0;
    virtual void OpenLog() {}

    void Loaded() override;

private:
    // The stream's bytes from its start as text (position left at the start) and the
    // time stamp, with line ends replaced when asked.
    void BuildReport(TStream& AStream, std::string& AText, std::string& AData) const;

    bool FActive = false;
    bool FStoredActive = false;
    bool FLogTime = true;
    bool FReplaceCRLF = true;
};

using TLogItemStatusEvent = std::function<void(TComponent* ASender, const std::string& AText)>;
using TLogItemDataEvent =
    std::function<void(TComponent* ASender, const std::string& AText, const std::string& AData)>;

// A log whose reports are raised as events, with the log component as sender.
class TIdLogEvent : public TIdLogBase {
public:
    using TIdLogBase::TIdLogBase;

    TLogItemDataEvent OnReceived;
    TLogItemDataEvent OnSent;
    TLogItemStatusEvent OnStatus;

protected:
    void EmitStatus(const std::string& AText) override;
    void EmitReceived(const std::string& AText, const std::string& AData) override;
    void EmitSent(const std::string& AText, const std::string& AData) override;
};

}  // namespace morva

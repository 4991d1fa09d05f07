/*
 * Passes a connection's opening, closing and data blocks along a chain of nested intercepts, and
 * lets logs report them as text. The base methods call the same virtual method on the nested
 * intercept, which forwards in turn until none is nested. The chain shares one stream, so bytes
 * changed by one intercept are what the following ones see. TIdLogBase runs this base behaviour,
 * builds its report from a copy of the stream's bytes and hands it to the emit methods, which
 * TIdLogEvent turns into events.
 */
#include "net/observe/intercept.h"

#include "common/errors.h"
#include "platform/clock.h"

namespace morva {

namespace {

const char* const RSLogConnected = "Connected.";
const char* const RSLogDisconnected = "Disconnected.";
const char* const RSInterceptLoop = "Nested intercept would lead back to this intercept.";

// AText with every occurrence of AFrom replaced by ATo, scanning left to right.
std::string ReplaceAll(const std::string& AText, const std::string& AFrom, const std::string& ATo) {
    std::string result;
    result.reserve(AText.size());
    std::size_t start = 0;
    // The search resumes behind the match in AText, so inserted text is never searched again.
    // AFrom must not be empty: start would then never advance.
    for (std::size_t found; (found = AText.find(AFrom, start)) != std::string::npos; start = found + AFrom.size()) {
        result.append(AText, start, found - start);
        result += ATo;
    }
    result.append(AText, start, std::string::npos);
    return result;
}

}  // namespace

// --- TIdConnectionIntercept -------------------------------------------------------------

void TIdConnectionIntercept::SetNestedIntercept(TIdConnectionIntercept* AValue) {
    // The walk ends because every link went through this same check when it was set. Passing this
    // intercept itself is refused at the first step; null skips the loop and just clears the link.
    for (TIdConnectionIntercept* link = AValue; link; link = link->FNestedIntercept) {
        if (link == this) throw EIdException(RSInterceptLoop);
    }
    // The old one's registration stays: removing it would also remove any registration
    // that component made with this one; Notification compares pointers only.
    FNestedIntercept = AValue;
    if (AValue) FreeNotification(AValue);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
    TIdBaseComponent::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    if (AComponent == FNestedIntercept) FNestedIntercept = nullptr;
    if (AComponent == FAttachedConnection) FAttachedConnection = nullptr;
}

void TIdConnectionIntercept::ForwardConnect(TComponent* AConnection) {
    if (FNestedIntercept) FNestedIntercept->InterceptConnect(AConnection);
}

void TIdConnectionIntercept::ForwardDisconnect() {
    if (FNestedIntercept) FNestedIntercept->InterceptDisconnect();
}

void TIdConnectionIntercept::ForwardReceive(TStream& AStream) {
    if (FNestedIntercept) FNestedIntercept->InterceptReceive(AStream);
}

void TIdConnectionIntercept::ForwardSend(TStream& AStream) {
    if (FNestedIntercept) FNestedIntercept->InterceptSend(AStream);
}

void TIdConnectionIntercept::InterceptConnect(TComponent* AConnection) {
    FAttachedConnection = AConnection;
    if (AConnection) FreeNotification(AConnection);
    if (OnConnect) OnConnect(this);
    ForwardConnect(AConnection);
}

void TIdConnectionIntercept::InterceptDisconnect() {
    // Closing runs in the reverse order of connecting: the nested intercept hears of it first, and
    // AttachedConnection is still set while OnDisconnect runs.
    ForwardDisconnect();
    if (OnDisconnect) OnDisconnect(this);
    FAttachedConnection = nullptr;
}

void TIdConnectionIntercept::InterceptReceive(TStream& AStream) {
    ForwardReceive(AStream);
    if (OnReceive) {
        OnReceive(this, AStream);
        AStream.SetPosition(0);
    }
}

void TIdConnectionIntercept::InterceptSend(TStream& AStream) {
    if (OnSend) {
        OnSend(this, AStream);
        // The handler may leave the position anywhere, while the nested intercept has to start at
        // the first byte.
        AStream.SetPosition(0);
    }
    ForwardSend(AStream);
}

// --- TIdLogBase -------------------------------------------------------------------------

TIdLogBase::~TIdLogBase() { SetActive(false); }

void TIdLogBase::SetActive(bool AValue) {
    if (Loading()) {
        FStoredActive = AValue;
        return;
    }
    if (AValue == FActive) return;
    // Stored before the hook runs, so Active() already gives the new value inside OpenLog and
    // CloseLog.
    FActive = AValue;
    if (AValue) {
        OpenLog();
    } else {
        CloseLog();
    }
}

void TIdLogBase::Loaded() {
    TIdConnectionIntercept::Loaded();
    SetActive(FStoredActive);
}

void TIdLogBase::InterceptConnect(TComponent* AConnection) {
    if (!FActive) return;
    TIdConnectionIntercept::InterceptConnect(AConnection);
    EmitStatus(RSLogConnected);
}

void TIdLogBase::InterceptDisconnect() {
    if (!FActive) return;
    EmitStatus(RSLogDisconnected);
    TIdConnectionIntercept::InterceptDisconnect();
}

void TIdLogBase::InterceptReceive(TStream& AStream) {
    if (!FActive) return;
    // The nested intercept and OnReceive come first, so the report shows the bytes as they left
    // them.
    TIdConnectionIntercept::InterceptReceive(AStream);
    std::string text, data;
    BuildReport(AStream, text, data);
    EmitReceived(text, data);
}

void TIdLogBase::InterceptSend(TStream& AStream) {
    if (!FActive) return;
    // OnSend and the nested intercept have run once this returns, so the report shows the bytes
    // after their changes, not as the caller passed them.
    TIdConnectionIntercept::InterceptSend(AStream);
    std::string text, data;
    BuildReport(AStream, text, data);
    EmitSent(text, data);
}

void TIdLogBase::BuildReport(TStream& AStream, std::string& AText, std::string& AData) const {
    // Copied from the start whatever the position: a nested log before this one has
    // already read the stream. The start is left for the next reader in the chain.
    AStream.SetPosition(0);
    AData.assign(static_cast<std::size_t>(AStream.Size()), '\0');
    AStream.ReadBuffer(AData.data(), static_cast<std::int64_t>(AData.size()));
    AStream.SetPosition(0);

    AText = FLogTime ? NowText() : std::string();
    if (FReplaceCRLF) {
        // The pair goes first, or it would come out as "<CR><LF>": "a\r\n\rb\n" becomes
        // "a<EOL><CR>b<LF>". Only the copy is changed; the stream keeps its line ends.
        AData = ReplaceAll(AData, "\r\n", "<EOL>");
        AData = ReplaceAll(AData, "\r", "<CR>");
        AData = ReplaceAll(AData, "\n", "<LF>");
    }
}

// --- TIdLogEvent ------------------------------------------------------------------------

void TIdLogEvent::EmitStatus(const std::string& AText) {
    if (OnStatus) OnStatus(this, AText);
}

void TIdLogEvent::EmitReceived(const std::string& AText, const std::string& AData) {
    if (OnReceived) OnReceived(this, AText, AData);
}

void TIdLogEvent::EmitSent(const std::string& AText, const std::string& AData) {
    if (OnSent) OnSent(this, AText, AData);
}

}  // namespace morva

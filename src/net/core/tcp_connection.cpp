#include "net/core/tcp_connection.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "net/socket/io_handler.h"
#include "platform/deadline.h"

namespace morva {

namespace {

// How much of a stream SendStream reads at a time (a whole number of blocks).
constexpr std::int64_t ReadAheadSize = 128 * 1024;

// Runs a clean-up step when the scope ends, also by an exception.
template <class F>
class TFinally {
public:
    explicit TFinally(F AStep) : FStep(std::move(AStep)) {}
    ~TFinally() noexcept(false) {
        if (std::uncaught_exceptions() > FUncaught) {
            try {
                FStep();
            } catch (...) {
                // the error already on its way wins
            }
        } else {
            FStep();
        }
    }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    F FStep;
    int FUncaught = std::uncaught_exceptions();
};

}  // namespace

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner) : TIdComponent(AOwner) {
    FInputBuffer.BytesRemovedHandler = [this](TIdSimpleBuffer&, std::int64_t ACount) {
        AdvanceWork(wmRead, ACount);
    };
}

TIdTCPConnection::~TIdTCPConnection() {
    try {
        DropSocket();
    } catch (...) {
        // an intercept's error cannot leave a destructor
    }
    if (FOwnsIOHandler && FIOHandler) TComponent::Free(FIOHandler);
    FIOHandler = nullptr;
}

// --- references to the I/O handler and the intercept ---

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
    if (AValue == FIOHandler) return;  // the handler in use again: freeing it would leave it dangling
    FreeOwnedIOHandler();
    FIOHandler = AValue;
    if (AValue) FreeNotification(AValue);
}

void TIdTCPConnection::FreeOwnedIOHandler() {
    if (!FIOHandler || !FOwnsIOHandler) return;
    TIdIOHandler* owned = std::exchange(FIOHandler, nullptr);
    FOwnsIOHandler = false;
    TComponent::Free(owned);  // deferred while a call of the handler runs
}

TIdTCPConnection::TCallInProgress::TCallInProgress(TIdTCPConnection& AConnection, bool AExclusive)
    : FConnection(AConnection) {
    const int depth = TIdAntiFreezeBase::PumpDepth();
    if (AExclusive && FConnection.FCalls > 0 && depth > FConnection.FCallPumpDepth)
        throw EIdException(RSCallInProgress);
    if (FConnection.FCalls++ == 0) FConnection.FCallPumpDepth = depth;
}

TIdTCPConnection::TCallInProgress::~TCallInProgress() {
    if (--FConnection.FCalls == 0) FConnection.FreeIfDeferred();
}

TIdTCPConnection::TReadLimit::TReadLimit(TIdTCPConnection& AConnection) : FConnection(AConnection) {
    if (!FConnection.FReadLimit.IsDefault() || FConnection.FReadTimeout <= 0) return;
    FConnection.FReadLimit = TimeLimit(FConnection.FReadTimeout, tlProperty);
    FOwn = true;
}

TIdTCPConnection::TReadLimit::~TReadLimit() {
    if (FOwn) FConnection.FReadLimit = TDeadline::Default();
}

void TIdTCPConnection::DetachForDeferredFree() {
    TIdComponent::DetachForDeferredFree();
    FIntercept = nullptr;
    FPeerClosed = true;
    if (FIOHandler) FIOHandler->CloseHandler();
    if (!FOwnsIOHandler) FIOHandler = nullptr;  // no longer told when it goes
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
    FIntercept = AValue;
    if (AValue) FreeNotification(AValue);
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
    TIdComponent::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FIOHandler) {
        FIOHandler = nullptr;
        FOwnsIOHandler = false;
    }
}

// --- lifecycle ---

void TIdTCPConnection::NotifyDisconnected() {
    if (OnDisconnected && !EventsDetached()) OnDisconnected(this);
}

void TIdTCPConnection::ResetReadState() {
    FInputBuffer.Clear();
    FPeerClosed = false;
    FCloseReported = false;
}

void TIdTCPConnection::CloseConnection() {
    ReportStatus(hsDisconnecting);
    DropSocket();
    FreeOwnedIOHandler();
    NotifyDisconnected();
    ReportStatus(hsDisconnected);
}

void TIdTCPConnection::DropSocket() {
    if (!FIOHandler) return;
    FPeerClosed = true;
    if (FIntercept) FIntercept->InterceptDisconnect();
    FIOHandler->CloseHandler();
}

// --- input ---

void TIdTCPConnection::DetectDisconnect(bool ARaiseIfDisconnected, bool AIgnoreBuffer) {
    bool disconnected = false;
    if (FPeerClosed || !FIOHandler) {
        if (FIOHandler) {
            disconnected = true;
            if (FIOHandler->IsHandlerConnected()) {
                DropSocket();
                FCloseReported = true;
                ReportStatus(hsDisconnected);
                NotifyDisconnected();
            }
        }
    } else {
        disconnected = !FIOHandler->IsHandlerConnected();
    }
    if (disconnected && ARaiseIfDisconnected && (FInputBuffer.UnreadCount() == 0 || AIgnoreBuffer))
        throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
}

bool TIdTCPConnection::IsConnectionOpen() {
    DetectDisconnect(false, false);
    return FIOHandler && FIOHandler->IsHandlerConnected();
}

std::int32_t TIdTCPConnection::FillInputBuffer(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                                               bool ARaiseOnTimeout) {
    TCallInProgress call(*this, true);
    // -1: ReadTimeout, every wait of the loop below given the whole of it; inside a
    // TReadLimit, what is left of the scope's limit.
    const bool shared = ATimeout == -1 && !FReadLimit.IsDefault();
    const TDeadline limit = TimeLimit(ATimeout, tlWait).OrDefault(TimeLimit(FReadTimeout, tlProperty));
    DetectDisconnect(ARaiseIfDisconnected, false);
    if (!IsConnectionOpen()) {
        if (ARaiseIfDisconnected) throw EIdNotConnected(RSNotConnected);
        return 0;
    }
    for (;;) {
        bool readable;
        {
            TIdIOHandler::TCall call(*FIOHandler);
            readable = FIOHandler->WaitReadable(shared ? FReadLimit.Remaining() : limit.Restarted());
        }
        if (!readable) {
            if (ARaiseOnTimeout) throw EIdReadTimeout(RSReadTimeout);
            return -1;
        }
        std::int32_t received = 0;
        if (FIOHandler) {  // a handler that ran during the wait may have removed it
            FReceiveBlock.SetSize(FRecvBufferSize);
            received = FIOHandler->ReceiveBytes(FReceiveBlock.Memory(), FRecvBufferSize);
        } else if (ARaiseIfDisconnected) {
            throw EIdNotConnected(RSNotConnected);
        }
        FPeerClosed = received == 0;
        if (received != 0) {
            TIdStack& stack = *SharedStack();
            if (stack.CheckSocketResult(received, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED})) {
                // The receive's own number: closing the socket must not replace it.
                const int error = stack.LastErrorCode();
                received = 0;
                if (FIOHandler) DropSocket();
                if (FInputBuffer.UnreadCount() == 0) stack.RaiseSocketFailure(error);
            }
            if (received > 0) {
                FReceiveBlock.SetSize(received);
                if (FIntercept) {
                    FReceiveBlock.SetPosition(0);
                    FIntercept->InterceptReceive(FReceiveBlock);
                    received = static_cast<std::int32_t>(FReceiveBlock.Size());
                }
                if (FASCIIFilter) {
                    char* bytes = FReceiveBlock.Memory();
                    for (std::int32_t i = 0; i < received; ++i) bytes[i] = static_cast<char>(bytes[i] & 0x7F);
                }
                FInputBuffer.Append(FReceiveBlock.Memory(), received);
            }
        }
        DetectDisconnect(ARaiseIfDisconnected, false);
        if (received != 0) return received;
        if (!IsConnectionOpen()) return 0;
    }
}

std::string TIdTCPConnection::ReadTextLine(std::int32_t AMaxLength) {
    TCallInProgress call(*this, true);
    if (AMaxLength == -1) AMaxLength = FMaxLineLength;
    auto overLong = [&](std::int64_t ALength) { return AMaxLength != 0 && ALength > AMaxLength; };
    auto tooLong = [&]() -> std::string {
        if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded(RSReadLnMaxLineLengthExceeded);
        return FInputBuffer.TakeBytes(AMaxLength);
    };
    std::int64_t terminator = 0;  // 1-based position of LF among the unread bytes
    std::int64_t scanned = 0;
    while (terminator == 0) {
        std::int64_t unread = FInputBuffer.UnreadCount();
        if (unread > scanned) {
            std::int64_t found = FindInBlock("\n", FInputBuffer.UnreadMemory() + scanned, unread - scanned);
            terminator = found > 0 ? found + scanned : 0;
            scanned = unread;
        }
        if (overLong(terminator - 1)) return tooLong();
        if (terminator == 0) {
            if (overLong(scanned)) return tooLong();
            DetectDisconnect(true, true);
            if (FillInputBuffer(true, -1, true) == 0) return std::string();
        }
    }
    std::string line = FInputBuffer.TakeBytes(terminator);
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string TIdTCPConnection::ReadNonEmptyLine(std::int32_t AAttempts) {
    std::string result;
    for (std::int32_t attempt = 0; result.empty() && attempt < AAttempts; ++attempt)
        result = Trim(ReadTextLine(-1));
    return result;
}

// --- replies ---

void TIdTCPConnection::ReadReplyLines() {
    TCallInProgress call(*this, true);
    // However its lines trickle in, a reply is complete within ReadTimeout.
    const TReadLimit replyLimit(*this);
    // A reply may be long but not endless: one with an over-long line, or that takes more
    // lines or bytes off the wire than this (blank lines included), is refused as an
    // over-long line, and the connection is dropped, since the rest of it would be read as
    // the next reply.
    constexpr std::int64_t MaxReplyLines = 10000;
    constexpr std::int64_t MaxReplyBytes = 1 << 20;
    std::int64_t linesRead = 0;
    std::int64_t bytesRead = 0;
    auto nextLine = [&] {
        for (;;) {
            std::string line;
            try {
                line = ReadNonEmptyLine(1);
            } catch (const EIdReadLnMaxLineLengthExceeded&) {
                DropSocket();
                throw;
            } catch (const EIdReadTimeout&) {
                // Part of a reply that stopped: its rest, should it come, is no next reply.
                if (linesRead > 0 || FInputBuffer.UnreadCount() > 0) DropSocket();
                throw;
            }
            bytesRead += static_cast<std::int64_t>(line.size()) + 2;  // with its line end
            if (++linesRead > MaxReplyLines || bytesRead > MaxReplyBytes) {
                DropSocket();
                throw EIdReadLnMaxLineLengthExceeded(RSReadLnMaxLineLengthExceeded);
            }
            if (!line.empty()) return line;
        }
    };
    std::vector<std::string> lines{nextLine()};
    const std::string& first = lines.front();
    if (first.size() > 3 && first[3] == '-') {
        const std::string code = UpperCase(first.substr(0, 3));
        const std::string endMarker = code + " ";
        for (;;) {
            lines.push_back(nextLine());
            const std::string& line = lines.back();
            // The line read is trimmed, so an end line "211 " arrives as "211". Any other short
            // line (" MD5" of a FEAT list, a "*" of a banner) is text of the reply.
            if (UpperCase(line) == code || UpperCase(line.substr(0, 4)) == endMarker) break;
        }
    }
    FLastReply.ParseReply(lines);
}

std::int16_t TIdTCPConnection::CheckReplyCode(std::int16_t ACode, const TIdReplyCodes& AAllowed) {
    if (!AAllowed.empty() && std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end())
        RaiseReplyError();
    return ACode;
}

std::int16_t TIdTCPConnection::ReadReply(const TIdReplyCodes& AAllowed) {
    ReadReplyLines();
    return CheckReplyCode(static_cast<std::int16_t>(FLastReply.NumericCode()), AAllowed);
}

void TIdTCPConnection::RaiseReplyError() {
    std::string message;
    for (const std::string& line : FLastReply.Text()) message += line + "\r\n";
    throw EIdProtocolReplyError(FLastReply.NumericCode(), message);
}

std::int16_t TIdTCPConnection::SendCommand(const std::string& ACommand, const TIdReplyCodes& AAllowed) {
    TCallInProgress call(*this, true);
    WriteTextLine(ACommand);
    return ReadReply(AAllowed);
}

std::int16_t TIdTCPConnection::SendCommand(const std::string& ACommand, std::int16_t AAllowed) {
    return SendCommand(ACommand, AAllowed == -1 ? TIdReplyCodes{} : TIdReplyCodes{AAllowed});
}

// --- output ---

void TIdTCPConnection::WriteRaw(const void* ABuffer, std::int64_t ACount) {
    TCallInProgress call(*this, false);
    if (ACount <= 0 || !ABuffer) return;
    DetectDisconnect(true, true);
    if (!IsConnectionOpen()) throw EIdNotConnected(RSNotConnected);

    const char* data = static_cast<const char*>(ABuffer);
    TIdSimpleBuffer outgoing;  // only an intercept needs a copy it may rewrite
    if (FIntercept) {
        outgoing.WriteBuffer(ABuffer, ACount);
        outgoing.SetPosition(0);
        FIntercept->InterceptSend(outgoing);
        data = outgoing.Memory();
        ACount = outgoing.Size();
    }
    TIdStack& stack = *SharedStack();
    for (std::int64_t sent = 0; sent < ACount;) {
        int chunk = static_cast<int>(std::min<std::int64_t>(ACount - sent, INT_MAX));
        if (!FIOHandler) throw EIdNotConnected(RSNotConnected);
        int result;
        {
            TIdIOHandler::TCall call(*FIOHandler);
            result = FIOHandler->SendBytes(data + sent, chunk);
        }
        TIdAntiFreezeBase::ProcessIfNeeded(false, false);
        FPeerClosed = result == 0;
        DetectDisconnect(true, false);
        if (stack.CheckSocketResult(result,
                                    {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET, Id_WSAETIMEDOUT})) {
            // Report the send's own number (a reset, an abort): the close that follows
            // fails on the dead socket and would leave "not connected" in its place.
            const int error = stack.LastErrorCode();
            DropSocket();
            // A peer that took nothing for the handler's SendTimeout is as dead as a silent one.
            if (error == Id_WSAETIMEDOUT) throw EIdReadTimeout(RSWriteTimeout);
            stack.RaiseSocketFailure(error);
        }
        AdvanceWork(wmWrite, result);
        sent += result;
    }
}

void TIdTCPConnection::WriteText(const std::string& AText) {
    if (!AText.empty()) WriteRaw(AText.data(), static_cast<std::int64_t>(AText.size()));
}

void TIdTCPConnection::WriteTextLine(const std::string& AText) { WriteText(AText + "\r\n"); }

void TIdTCPConnection::WriteInt32(std::int32_t AValue, bool ANetworkOrder) {
    std::uint32_t value = static_cast<std::uint32_t>(AValue);
    if (ANetworkOrder) value = SharedStack()->SockHostToNetLong(value);
    WriteRaw(&value, sizeof value);
}

void TIdTCPConnection::SendStream(TStream& AStream, bool AFromStart, std::int64_t ASize, bool AWriteLengthFirst) {
    TCallInProgress call(*this, true);
    if (AFromStart) AStream.SetPosition(0);
    const std::int64_t start = AStream.Position();
    std::int64_t end = ASize == 0 ? AStream.Size() : start + ASize;
    std::int64_t total = end - start;
    if (AWriteLengthFirst) WriteInt32(static_cast<std::int32_t>(total), true);
    StartWork(wmWrite, total);
    TFinally finish([this] { FinishWork(wmWrite); });
    if (FSendBufferSize <= 0) return;
    // The source is read ahead in larger pieces through one reused buffer, which saves a
    // read per block, while every send still takes one block of SendBufferSize bytes. A file
    // that changes meanwhile is sent as each piece finds it. Reads never go past the end of
    // the range: a transfer that completes leaves the stream right after its last byte.
    const std::int64_t blockSize = FSendBufferSize;
    std::vector<char> buffer(static_cast<std::size_t>(std::max(ReadAheadSize / blockSize, std::int64_t{1}) * blockSize));
    const auto capacity = static_cast<std::int64_t>(buffer.size());
    std::int64_t from = 0, to = 0;  // the bytes read and not yet sent: buffer[from, to)
    for (std::int64_t sent = start, read = start; sent < end;) {
        const std::int64_t wanted = std::min(end - sent, blockSize);
        if (to - from < wanted) {
            std::copy(buffer.data() + from, buffer.data() + to, buffer.data());
            to -= from;
            from = 0;
            // A source that cannot be read raises its own error here (a file: the system's
            // reason); one that ends early, such as a file cut short meanwhile, yields nothing.
            const std::int64_t got = AStream.Read(buffer.data() + to, std::min(capacity - to, end - read));
            if (got > 0) {
                to += got;
                read += got;
            } else if (to == 0) {
                throw EIdNoDataToRead(Format(RSSourceEndedEarly, sent - start, total));
            }
        }
        const std::int64_t count = std::min(wanted, to - from);
        WriteRaw(buffer.data() + from, count);
        from += count;
        sent += count;
    }
}

void TIdTCPConnection::ReadStream(TStream& ADest, std::int64_t ALimit) {
    TCallInProgress call(*this, true);
    StartWork(wmRead, 0);
    TFinally finish([this] { FinishWork(wmRead); });
    std::int64_t total = 0;
    for (;;) {
        const std::int64_t unread = FInputBuffer.UnreadCount();
        if (unread > 0) {
            if (ALimit >= 0 && unread > ALimit - total) throw EIdDataLimitExceeded(Format(RSDataLimitExceeded, ALimit));
            ADest.WriteBuffer(FInputBuffer.UnreadMemory(), unread);
            total += unread;
            FInputBuffer.SkipBytes(unread);  // the work event, with the block in ADest already
        }
        if (FillInputBuffer(false, -1, true) <= 0) return;
    }
}

// --- client ---

void TIdTCPClient::NotifyConnected() {
    if (OnConnected && !EventsDetached()) OnConnected(this);
}

void TIdTCPClient::OpenConnection(std::int32_t ATimeout) {
    TCallInProgress call(*this, true);
    if (IOHandler() && IOHandler()->IsHandlerConnected()) throw EIdAlreadyConnected(RSAlreadyConnected);
    if (!IOHandler()) {
        auto* handler = TComponent::Create<TIdIOHandlerSocket>(this);
        SetIOHandler(handler);
        handler->OnStatus = OnStatus;
        SetOwnsIOHandler(true);
    }
    try {
        IOHandler()->OpenHandler();
        ResetReadState();
        if (auto* socketHandler = dynamic_cast<TIdIOHandlerSocket*>(IOHandler())) socketHandler->SetIPVersion(FIPVersion);
        {
            TIdIOHandler::TCall call(*IOHandler());
            IOHandler()->ConnectHandler(Host(), Port(), BoundIP(), BoundPort(), 0, 0, ATimeout);
        }
        if (!IOHandler()) throw EIdNotConnected(RSNotConnected);  // closed while connecting
        if (Intercept()) Intercept()->InterceptConnect(this);
        ReportStatus(hsConnected, Host());
        NotifyConnected();
    } catch (...) {
        DropSocket();
        throw;
    }
}

}  // namespace morva

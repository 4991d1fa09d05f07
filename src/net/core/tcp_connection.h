// The TCP connection every protocol component derives from: buffered input with the
// line reader, output with stream transfer, the command/reply exchange, and the tie to
// its I/O handler and intercept. TIdTCPClient adds opening a connection to a host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/core/buffers.h"
#include "net/core/component.h"
#include "net/core/reply.h"
#include "net/socket/stack.h"
#include "platform/deadline.h"

namespace morva {

class TIdConnectionIntercept;
class TIdIOHandler;

enum TIdMaxLineAction { maException, maSplit };

// Reply codes the exchange accepts; empty accepts every code.
using TIdReplyCodes = std::vector<std::int16_t>;

class TIdTCPConnection : public TIdComponent {
public:
    explicit TIdTCPConnection(TComponent* AOwner);
    // Drops the socket (no status, no event) and frees an owned I/O handler.
    ~TIdTCPConnection() override;

    // --- settings ---
    bool ASCIIFilter() const { return FASCIIFilter; }
    void SetASCIIFilter(bool AValue) { FASCIIFilter = AValue; }
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    void SetIntercept(TIdConnectionIntercept* AValue);
    TIdIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TIdIOHandler* AValue);
    std::int32_t MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(std::int32_t AValue) { FMaxLineLength = AValue; }
    TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
    void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
    std::int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(std::int32_t AValue) { FReadTimeout = AValue; }
    std::int32_t RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(std::int32_t AValue) { FRecvBufferSize = AValue; }
    std::int32_t SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(std::int32_t AValue) { FSendBufferSize = AValue; }

    TNotifyEvent OnDisconnected;

    TIdRFCReply& LastReply() { return FLastReply; }
    TIdRFCReply& GreetingReply() { return FGreetingReply; }
    TIdManagedBuffer& InputBuffer() { return FInputBuffer; }
    bool PeerClosed() const { return FPeerClosed; }
    // True once DetectDisconnect has reported a close ("Disconnected.", OnDisconnected)
    // since the last ResetReadState, that is since the connection was last opened.
    bool CloseReported() const { return FCloseReported; }
    bool OwnsIOHandler() const { return FOwnsIOHandler; }

    // --- lifecycle ---
    virtual void NotifyDisconnected();
    // Empties the input buffer (without work events) and clears PeerClosed.
    virtual void ResetReadState();
    // Notices a close (reporting it once); raises "Connection Closed Gracefully." when
    // asked and nothing buffered is left to read (or buffered data is to be ignored).
    virtual void DetectDisconnect(bool ARaiseIfDisconnected, bool AIgnoreBuffer);
    virtual std::int16_t CheckReplyCode(std::int16_t ACode, const TIdReplyCodes& AAllowed);
    virtual bool IsConnectionOpen();
    // "Disconnecting.", socket dropped, owned I/O handler freed, OnDisconnected,
    // "Disconnected." — also on a connection that was never opened.
    virtual void CloseConnection();
    // Marks the peer closed, tells the intercept and closes the socket; keeps the handler.
    virtual void DropSocket();
    virtual std::int16_t ReadReply(const TIdReplyCodes& AAllowed);
    [[noreturn]] virtual void RaiseReplyError();
    // Waits (ATimeout ms, -1: ReadTimeout) and receives one block into the input buffer.
    // Returns the bytes added, 0 when the connection closed, -1 on a time-out that was
    // not to raise.
    virtual std::int32_t FillInputBuffer(bool ARaiseIfDisconnected, std::int32_t ATimeout, bool ARaiseOnTimeout);
    // One line up to LF, without LF and a CR before it (-1: MaxLineLength).
    virtual std::string ReadTextLine(std::int32_t AMaxLength = -1);
    virtual std::int16_t SendCommand(const std::string& ACommand, const TIdReplyCodes& AAllowed);
    virtual void WriteText(const std::string& AText);
    virtual void WriteTextLine(const std::string& AText);
    // Sends the stream in blocks of SendBufferSize with write work events; ASize 0 sends
    // up to the end.
    virtual void SendStream(TStream& AStream, bool AFromStart = true, std::int64_t ASize = 0,
                            bool AWriteLengthFirst = false);

    // Reads until the peer closes and writes every byte to ADest at its position, with read
    // work events (OnWorkBegin with 0: the size is not known; OnWork after every block with
    // the running total). Each wait for a block is bounded by ReadTimeout. With ALimit >= 0, a
    // block that would take the total past ALimit raises EIdDataLimitExceeded; nothing of it
    // is written and nothing more is read. A connection that is not open reads nothing.
    void ReadStream(TStream& ADest, std::int64_t ALimit = -1);

    // -1 accepts every code.
    std::int16_t SendCommand(const std::string& ACommand, std::int16_t AAllowed);
    // The next line that is not empty after trimming, trimmed.
    std::string ReadNonEmptyLine(std::int32_t AAttempts);
    // Reads one complete (possibly multi-line) reply into LastReply. A multi-line reply ends at
    // the line that begins with its code and a space, or that is its code alone once trimmed.
    void ReadReplyLines();
    void WriteRaw(const void* ABuffer, std::int64_t ACount);
    void WriteInt32(std::int32_t AValue, bool ANetworkOrder = true);

    // Within its scope the connection's reads that would wait ReadTimeout (time-out -1)
    // share one limit, ReadTimeout from the scope's start, instead of each wait having the
    // whole of it: what is read there (a reply, a listing) is complete within ReadTimeout
    // however slowly it trickles in. With ReadTimeout 0, or inside another such scope of the
    // same connection, nothing changes.
    class TReadLimit {
    public:
        explicit TReadLimit(TIdTCPConnection& AConnection);
        ~TReadLimit();
        TReadLimit(const TReadLimit&) = delete;
        TReadLimit& operator=(const TReadLimit&) = delete;

    private:
        TIdTCPConnection& FConnection;
        bool FOwn = false;
    };

    // The connection drops its socket and forgets its intercept and a handler it does not
    // own; no event is raised any more.
    void DetachForDeferredFree() override;

    // A blocking call in progress on this connection. Its waits run the message pump, so
    // window handlers run while the call is still on the stack. What such a handler may do:
    // - abort: write a line (ABOR), drop the socket (DropSocket, AbortTransfer,
    //   DropDataChannel), close the connection; the waiting call then ends with an error;
    // - free the connection, its owner or its I/O handler: the free is deferred until the
    //   outermost call has ended (the connection drops its socket and raises no more events
    //   at once);
    // - repaint and read state.
    // It may not start a second exchange on the connection (a command with its reply, a
    // read, a connect, an upload): that is refused with EIdException "A call is already in
    // progress on this connection." before anything is sent, so that no reply is ever read
    // by the wrong call.
    class TCallInProgress {
    public:
        // AExclusive: the call reads from the connection or (re)opens it.
        TCallInProgress(TIdTCPConnection& AConnection, bool AExclusive);
        // The outermost call destroys a connection whose free was deferred: declare the
        // guard first in its function and touch nothing of the connection after it.
        ~TCallInProgress();
        TCallInProgress(const TCallInProgress&) = delete;
        TCallInProgress& operator=(const TCallInProgress&) = delete;

    private:
        TIdTCPConnection& FConnection;
    };

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;
    void SetOwnsIOHandler(bool AValue) { FOwnsIOHandler = AValue; }
    bool InUse() const override { return FCalls > 0; }

private:
    void FreeOwnedIOHandler();

    int FCalls = 0;
    int FCallPumpDepth = 0;  // the pump depth at which the outermost call started
    bool FASCIIFilter = false;
    TIdConnectionIntercept* FIntercept = nullptr;
    TIdIOHandler* FIOHandler = nullptr;
    bool FOwnsIOHandler = false;
    std::int32_t FMaxLineLength = 16384;
    TIdMaxLineAction FMaxLineAction = maException;
    std::int32_t FReadTimeout = 0;
    std::int32_t FRecvBufferSize = 32768;
    std::int32_t FSendBufferSize = 32768;
    bool FPeerClosed = false;
    bool FCloseReported = false;
    TDeadline FReadLimit = TDeadline::Default();  // a TReadLimit's, or none
    TIdRFCReply FLastReply;
    TIdRFCReply FGreetingReply;
    TIdManagedBuffer FInputBuffer;
    TIdSimpleBuffer FReceiveBlock;
};

class TIdTCPClient : public TIdTCPConnection {
public:
    using TIdTCPConnection::TIdTCPConnection;

    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
    int BoundPort() const { return FBoundPort; }
    void SetBoundPort(int AValue) { FBoundPort = AValue; }
    // Which addresses of the host are tried (default both families); given to a socket
    // I/O handler before each connect.
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    const std::string& Host() const { return FHost; }
    virtual void SetHost(const std::string& AValue) { FHost = AValue; }
    int Port() const { return FPort; }
    virtual void SetPort(int AValue) { FPort = AValue; }

    TNotifyEvent OnConnected;

    virtual void NotifyConnected();
    // Connects to Host:Port within ATimeout ms (-1: the I/O handler's default),
    // creating a socket I/O handler when none is set.
    virtual void OpenConnection(std::int32_t ATimeout = -1);

private:
    std::string FBoundIP;
    int FBoundPort = 0;
    TIdIPVersion FIPVersion = ipAny;
    std::string FHost;
    int FPort = 0;
};

}  // namespace morva

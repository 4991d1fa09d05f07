// The connection's road to the network: the abstract I/O handler and the socket I/O
// handler, which connects within a time-out on a worker thread while the calling
// thread sleeps in short slices and keeps the window responsive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/core/component.h"
#include "net/socket/socket_handle.h"
#include "platform/deadline.h"

namespace morva {

class TIdIOHandler : public TIdComponent {
public:
    using TIdComponent::TIdComponent;

    virtual void HandlerAccepted() {}
    virtual void CloseHandler() {}
    virtual void ConnectHandler(const std::string& AHost, int APort, const std::string& ABoundIP, int ABoundPort,
                                int ABoundPortMin, int ABoundPortMax, int ATimeout);
    virtual bool IsHandlerConnected() = 0;
    virtual void OpenHandler() {}
    // True when data (or the peer's close) can be read within ATimeout ms (-2: no limit,
    // 0: a poll; TimeLimit's tlWait), or within ALimit.
    bool WaitReadable(int ATimeout) { return WaitReadable(TimeLimit(ATimeout, tlWait)); }
    virtual bool WaitReadable(TDeadline ALimit) = 0;
    // Bytes received, 0 when the peer closed, -1 on a socket error.
    virtual int ReceiveBytes(void* ABuffer, int ALength) = 0;
    // Bytes sent, -1 on a socket error.
    virtual int SendBytes(const void* ABuffer, int ALength) = 0;
    // The longest a send may wait with the peer taking no byte, in ms; then it fails with
    // the time-out number (10060). 0, the default, waits as long as the peer takes.
    std::int32_t SendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(std::int32_t AValue) { FSendTimeout = AValue; }

    // Marks a call into the handler that may run the message pump (a connect, a wait, a
    // send). A handler freed during it (by a window handler) is closed at once and
    // destroyed when the last such call has returned.
    class TCall {
    public:
        explicit TCall(TIdIOHandler& AHandler) : FHandler(AHandler) { ++FHandler.FCalls; }
        ~TCall() {
            if (--FHandler.FCalls == 0) FHandler.FreeIfDeferred();
        }
        TCall(const TCall&) = delete;
        TCall& operator=(const TCall&) = delete;

    private:
        TIdIOHandler& FHandler;
    };

    void DetachForDeferredFree() override {
        TIdComponent::DetachForDeferredFree();
        CloseHandler();
    }

protected:
    bool InUse() const override { return FCalls > 0; }

private:
    int FCalls = 0;
    std::int32_t FSendTimeout = 0;
};

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

class TIdIOHandlerSocket;

// SOCKS proxy settings of a socket I/O handler: with a version other than svNoSocks the
// handler connects to Host:Port and has the proxy carry the connection (net/socket/socks.h).
// Username is SOCKS 4's user id; with saUsernamePassword SOCKS 5 also offers the proxy the
// login by user name and password.
class TIdSocksInfo : public TIdComponent {
public:
    using TIdComponent::TIdComponent;

    TSocksVersion Version() const { return FVersion; }
    void SetVersion(TSocksVersion AValue) { FVersion = AValue; }
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    int Port() const { return FPort; }
    void SetPort(int AValue) { FPort = AValue; }
    TSocksAuthentication Authentication() const { return FAuthentication; }
    void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& AValue) { FUsername = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    TIdIOHandlerSocket* NegotiationHandler() const { return FNegotiationHandler; }
    void SetNegotiationHandler(TIdIOHandlerSocket* AValue) { FNegotiationHandler = AValue; }

    // Has the proxy connect NegotiationHandler, which is connected to it, to AHost:APort.
    void NegotiateSocks(const std::string& AHost, int APort);

    void Assign(const TPersistent& ASource) override;

private:
    TSocksVersion FVersion = svNoSocks;
    std::string FHost;
    int FPort = 1080;
    TSocksAuthentication FAuthentication = saNoAuthentication;
    std::string FUsername;
    std::string FPassword;
    TIdIOHandlerSocket* FNegotiationHandler = nullptr;
};

// A worker thread for one step of a connect that must not freeze the window: it resolves a
// host name into the addresses to try, or it performs one blocking connect of a handle
// whose remote address is set. The calling thread waits in slices meanwhile. It hands its
// results over through release/acquire flags and wakes a slice waiting for its finish.
// Destroying it waits for its thread to end, except while a name is still being resolved:
// a lookup cannot be interrupted, so the worker is then left to finish it alone and ends
// without touching anything outside its own state.
class TIdConnectThread {
public:
    // Connects ATargetHandle to its remote address.
    explicit TIdConnectThread(TIdSocketHandle& ATargetHandle);
    // Resolves AHostName into the addresses of AVersion.
    TIdConnectThread(const std::string& AHostName, TIdIPVersion AVersion);
    ~TIdConnectThread();

    TIdConnectThread(const TIdConnectThread&) = delete;
    TIdConnectThread& operator=(const TIdConnectThread&) = delete;

    bool Resolving() const { return FState->Handle == nullptr; }
    bool Terminated() const { return FState->Terminated.load(std::memory_order_acquire); }
    // Waits AMilliseconds, or less when the worker finishes first; returns Terminated().
    bool WaitTerminated(std::int32_t AMilliseconds);
    // The addresses found, in the order to try; read only after Terminated() was seen true.
    const std::vector<std::string>& ResolvedIPs() const { return FState->ResolvedIPs; }
    // What a failed lookup raised (EIdSocketError with the lookup's number), to be raised
    // again on the calling thread; null otherwise. Read only after Terminated() was seen true.
    const std::exception_ptr& LookupFailure() const { return FState->LookupFailure; }
    // Empty unless the connect failed; read only after Terminated() was seen true.
    const std::string& FailureText() const { return FState->FailureText; }
    // Waits for the thread, or leaves it behind while it is still resolving.
    void WaitFor();

private:
    struct TState {
        TIdSocketHandle* Handle = nullptr;  // none: a lookup
        std::string HostName;
        TIdIPVersion Version = ipAny;
        std::mutex Lock;  // orders the lookup's end against leaving the worker behind, and
                          // the finish against a slice that waits for it
        std::condition_variable Finished;
        bool Abandoned = false;
        std::vector<std::string> ResolvedIPs;
        std::exception_ptr LookupFailure;
        std::string FailureText;
        std::atomic<bool> Terminated{false};
    };
    void Start();
    static void Execute(const std::shared_ptr<TState>& AState);

    std::shared_ptr<TState> FState;
    std::thread FThread;
};

class TIdIOHandlerSocket : public TIdIOHandler {
public:
    using TIdIOHandler::TIdIOHandler;
    // Closes the connection first.
    ~TIdIOHandlerSocket() override;

    TIdSocketHandle* SocketHandle() const { return FSocketHandle.get(); }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }
    // Which addresses of the host are tried (default both families).
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    // Creates an owned settings object on first reading.
    TIdSocksInfo* SocksInfo();
    void SetSocksInfo(TIdSocksInfo* AValue);
    // Through a SOCKS proxy: the next connect asks the proxy to wait for one connection from
    // the target (BIND) instead of connecting to it; the proxy's first reply says where it
    // waits (SocksReplyIP, SocksReplyPort), its second one who came (socks.h, SocksBindReply).
    bool SocksBind() const { return FSocksBind; }
    void SetSocksBind(bool AValue) { FSocksBind = AValue; }
    const std::string& SocksReplyIP() const { return FSocksReplyIP; }
    int SocksReplyPort() const { return FSocksReplyPort; }

    void CloseHandler() override;
    // Connects to the host's addresses of IPVersion in the system's order, the next one
    // after a failure, each announced with "Connecting to"; see ConnectWithTimeout.
    void ConnectHandler(const std::string& AHost, int APort, const std::string& ABoundIP, int ABoundPort,
                        int ABoundPortMin, int ABoundPortMax, int ATimeout) override;
    bool IsHandlerConnected() override;
    void OpenHandler() override;
    using TIdIOHandler::WaitReadable;
    bool WaitReadable(TDeadline ALimit) override;
    int ReceiveBytes(void* ABuffer, int ALength) override;
    int SendBytes(const void* ABuffer, int ALength) override;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;
    // Connects to the host's addresses in turn on worker threads within ALimit (counted
    // from the wait slices), pumping messages after each slice; a slice ends early when the
    // last step finishes. Given a host name, a worker resolves it first, within the same
    // limit. Each address is announced with "Connecting to" and tried with what remains of
    // the limit; a refusal or any other failure of its connect moves on to the next one.
    // Raises EIdConnectTimeout, EIdConnectException with the last address's failure, or
    // the lookup's EIdSocketError. AAddresses: the addresses when no lookup is needed.
    void ConnectWithTimeout(TDeadline ALimit, const std::string& AHostName, int APort,
                            std::vector<std::string> AAddresses);

private:
    // The local end a connect binds to, kept for the socket of each address tried.
    struct TBinding {
        std::string IP;
        int Port = 0;
        int PortMin = 0;
        int PortMax = 0;
    };
    // Opens a socket of AFamily and binds it to FBinding when an address or a port is asked
    // (an address alone with its port left to the connect).
    void OpenBoundSocket(int AFamily);
    // Readies the handle for a connect to AIP: a new bound socket unless the present one is
    // unused and of the address's family, the remote address, Nagle's switch.
    void PrepareAttempt(const std::string& AIP, int APort, bool AFresh);

    std::unique_ptr<TIdSocketHandle> FSocketHandle;
    bool FUseNagle = true;
    TIdIPVersion FIPVersion = ipAny;
    TBinding FBinding;
    TIdSocksInfo* FSocksInfo = nullptr;
    bool FSocksBind = false;
    std::string FSocksReplyIP;
    int FSocksReplyPort = 0;
};

}  // namespace morva

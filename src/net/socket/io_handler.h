// The connection's road to the network: the abstract I/O handler and the socket I/O
// handler, which connects within a time-out on a worker thread while the calling
// thread sleeps in short slices and keeps the window responsive.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "net/core/component.h"
#include "net/socket/socket_handle.h"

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
    // True when data (or the peer's close) can be read within ATimeout ms (-2: no limit).
    virtual bool WaitReadable(int ATimeout) = 0;
    // Bytes received, 0 when the peer closed, -1 on a socket error.
    virtual int ReceiveBytes(void* ABuffer, int ALength) = 0;
    // Bytes sent, -1 on a socket error.
    virtual int SendBytes(const void* ABuffer, int ALength) = 0;
};

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

class TIdIOHandlerSocket;

// SOCKS proxy settings of a socket I/O handler. No SOCKS exchange is built: a version
// other than svNoSocks makes the connect fail with a clear error.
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

// The worker that performs one blocking connect while the calling thread waits in
// slices. It hands its result over through a release/acquire flag; destroying it waits
// for its thread to end.
class TIdConnectThread {
public:
    explicit TIdConnectThread(TIdSocketHandle& ATargetHandle);
    ~TIdConnectThread();

    TIdConnectThread(const TIdConnectThread&) = delete;
    TIdConnectThread& operator=(const TIdConnectThread&) = delete;

    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Empty unless the connect failed; read only after Terminated() was seen true.
    const std::string& FailureText() const { return FFailureText; }
    void WaitFor();

private:
    void Execute();

    TIdSocketHandle& FTargetHandle;
    std::string FFailureText;
    std::atomic<bool> FTerminated{false};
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
    // Creates an owned settings object on first reading.
    TIdSocksInfo* SocksInfo();
    void SetSocksInfo(TIdSocksInfo* AValue);

    void CloseHandler() override;
    void ConnectHandler(const std::string& AHost, int APort, const std::string& ABoundIP, int ABoundPort,
                        int ABoundPortMin, int ABoundPortMax, int ATimeout) override;
    bool IsHandlerConnected() override;
    void OpenHandler() override;
    bool WaitReadable(int ATimeout) override;
    int ReceiveBytes(void* ABuffer, int ALength) override;
    int SendBytes(const void* ABuffer, int ALength) override;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;
    // Connects on a worker thread within ATimeout ms (-2: no limit), pumping messages
    // between sleep slices; raises EIdConnectTimeout or EIdConnectException.
    void ConnectWithTimeout(int ATimeout);

private:
    std::unique_ptr<TIdSocketHandle> FSocketHandle;
    bool FUseNagle = true;
    TIdSocksInfo* FSocksInfo = nullptr;
};

}  // namespace morva

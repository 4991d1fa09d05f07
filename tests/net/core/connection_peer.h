// Helpers of the connection tests: a TIdTCPClient connected to a plain POSIX peer socket
// on 127.0.0.1, a background reader for the peer side, and a recorder of status, work and
// disconnect events.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/loopback.h"
#include "net/core/tcp_connection.h"

namespace morva::test {

// The message of the E that AAction raises; "no error" when it returns, and "other: ..."
// when it raises something else.
template <class E, class F>
std::string ErrorText(F AAction) {
    try {
        AAction();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

// The message of whatever AAction raises; "no error" when it returns.
template <class F>
std::string AnyErrorText(F AAction) {
    try {
        AAction();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Writes every byte to a plain socket (no SIGPIPE); false when the socket fails.
inline bool SendAllTo(int AFd, std::string_view ABytes) {
    while (!ABytes.empty()) {
        ssize_t n = ::send(AFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        ABytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the next close of AFd reset the connection instead of closing it in order.
inline void SetResetOnClose(int AFd) {
    linger option{1, 0};
    ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// A client opened to a listener on 127.0.0.1 and the accepted peer socket. The read time-out
// bounds every read of a test, so that a fault fails the test instead of hanging it.
class TClientAndPeer {
public:
    explicit TClientAndPeer(std::int32_t AReadTimeout = 10000) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(FListener.Port());
        Client.SetReadTimeout(AReadTimeout);
        Client.OpenConnection();
        Peer = FListener.Accept();
        if (Peer < 0) throw std::runtime_error("the peer did not accept the client");
    }
    ~TClientAndPeer() { CloseFd(Peer); }
    TClientAndPeer(const TClientAndPeer&) = delete;
    TClientAndPeer& operator=(const TClientAndPeer&) = delete;

    void Send(std::string_view ABytes) {
        if (!SendAllTo(Peer, ABytes)) throw std::runtime_error("the peer could not send");
    }
    void ClosePeer() {
        CloseFd(Peer);
        Peer = -1;
    }
    void ResetPeer() {
        SetResetOnClose(Peer);
        ClosePeer();
    }
    // Everything the peer receives until the client closes (or the limit passes).
    std::string Received(int ATimeoutMs = 5000) { return ReadAll(Peer, ATimeoutMs); }

private:
    TLoopbackListener FListener;

public:
    TIdTCPClient Client{nullptr};
    int Peer = -1;
};

// Reads a peer socket on its own thread until the other side closes, the socket fails or
// the limit passes; optionally slowly (APauseMs after every read of at most AChunk bytes).
class TPeerReader {
public:
    explicit TPeerReader(int AFd, int ALimitMs = 30000, int AChunk = 65536, int APauseMs = 0)
        : FThread([=, this] { Run(AFd, ALimitMs, AChunk, APauseMs); }) {}
    ~TPeerReader() {
        if (FThread.joinable()) FThread.join();
    }
    TPeerReader(const TPeerReader&) = delete;
    TPeerReader& operator=(const TPeerReader&) = delete;

    // Waits for the reader to end and returns what it read.
    std::string Join() {
        if (FThread.joinable()) FThread.join();
        return FData;
    }

private:
    void Run(int AFd, int ALimitMs, int AChunk, int APauseMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ALimitMs);
        std::vector<char> buffer(static_cast<std::size_t>(AChunk));
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{AFd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            ssize_t n = ::recv(AFd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            FData.append(buffer.data(), static_cast<std::size_t>(n));
            if (APauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(APauseMs));
        }
    }

    std::string FData;
    std::thread FThread;  // last: starts after the data exists
};

// Records the status reports, work events and OnDisconnected of a connection as texts:
// "status Connected.", "begin 1 100", "work 1 10", "end 1", "disconnected".
struct TEventRecorder {
    std::vector<std::string> Events;
    std::vector<TComponent*> StatusSenders;

    void Attach(TIdTCPConnection& AConnection) {
        AConnection.OnStatus = [this](TComponent* ASender, TIdStatus, const std::string& AText) {
            Events.push_back("status " + AText);
            StatusSenders.push_back(ASender);
        };
        AConnection.OnWorkBegin = [this](TComponent*, TWorkMode AMode, std::int64_t AMax) {
            Events.push_back("begin " + std::to_string(AMode) + " " + std::to_string(AMax));
        };
        AConnection.OnWork = [this](TComponent*, TWorkMode AMode, std::int64_t ACount) {
            Events.push_back("work " + std::to_string(AMode) + " " + std::to_string(ACount));
        };
        AConnection.OnWorkEnd = [this](TComponent*, TWorkMode AMode) {
            Events.push_back("end " + std::to_string(AMode));
        };
        AConnection.OnDisconnected = [this](TComponent*) { Events.push_back("disconnected"); };
    }
    int Count(const std::string& AEvent) const {
        int count = 0;
        for (const auto& event : Events) count += event == AEvent;
        return count;
    }
};

}  // namespace morva::test

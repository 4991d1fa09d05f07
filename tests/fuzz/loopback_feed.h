// Fuzz targets that feed a connection: the input goes to a real loopback socket in chunks
// (sizes taken from the input's first byte), the peer closes, and the connection under test
// reads what arrived.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fixtures/loopback.h"
#include "net/core/tcp_connection.h"

namespace morva::fuzz {

// Connects AClient to a listener on 127.0.0.1, sends ABytes from the peer side in chunks of
// AChunk bytes (at least 1) and closes the peer. The input stays far below what loopback
// buffers hold, so the peer never waits for the reader.
inline void Feed(TIdTCPClient& AClient, const std::string& ABytes, std::size_t AChunk) {
    static test::TLoopbackListener listener;
    AClient.SetHost("127.0.0.1");
    AClient.SetPort(listener.Port());
    AClient.SetReadTimeout(2000);
    AClient.OpenConnection();
    const int peer = listener.Accept();
    if (peer < 0) throw std::runtime_error("the peer did not accept");
    AChunk = std::max<std::size_t>(AChunk, 1);
    for (std::size_t at = 0; at < ABytes.size(); at += AChunk) {
        const std::size_t count = std::min(AChunk, ABytes.size() - at);
        if (::send(peer, ABytes.data() + at, count, MSG_NOSIGNAL) != static_cast<ssize_t>(count))
            throw std::runtime_error("the peer could not send");
    }
    test::CloseFd(peer);
}

// The first byte of a fuzz input chooses the chunk size; the rest is the data.
inline std::size_t ChunkOf(const std::uint8_t* AData, std::size_t ASize) { return ASize ? AData[0] % 64 + 1 : 1; }
inline std::string BytesOf(const std::uint8_t* AData, std::size_t ASize) {
    return ASize ? std::string(reinterpret_cast<const char*>(AData) + 1, ASize - 1) : std::string();
}

}  // namespace morva::fuzz

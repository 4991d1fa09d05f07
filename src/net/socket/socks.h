// The SOCKS exchange of a socket I/O handler that is connected to the proxy: SOCKS 4 (the
// target's IPv4 address resolved here, with a user id), 4A (the target's name resolved by
// the proxy) and 5 (no authentication or user name and password, as the proxy chooses from
// what is offered; names sent to the proxy). A request either has the proxy connect to the
// target (CONNECT) or has it wait for one connection from the target (BIND, first reply: where
// it waits; second reply: who came).
//
// Every byte goes through the handler's SendBytes and ReceiveBytes, every wait through its
// WaitReadable (pumped on the main thread), all within the caller's limit. Each reply is read
// by its form and each of its fields checked; a proxy that closes or stays silent gives
// EIdSocksServerRespondError. The password goes nowhere but to the proxy.
#pragma once

#include <string>

#include "net/socket/io_handler.h"
#include "platform/deadline.h"

namespace morva {

enum TSocksCommand { scConnect = 1, scBind = 2 };

// The address a reply names: for CONNECT where the proxy connected from, for BIND's first
// reply where it waits, for its second reply the peer that connected. IP in text form
// (dotted IPv4, or IPv6 as the system writes it).
struct TSocksAddress {
    std::string IP;
    int Port = 0;
};

// "SOCKS4", "SOCKS4A", "SOCKS5"; empty for svNoSocks.
std::string SocksVersionName(TSocksVersion AVersion);

// Runs one request for AHost:APort over AHandler (connected to the proxy) and returns the
// address of its (first) reply.
TSocksAddress SocksRequest(TIdIOHandler& AHandler, const TIdSocksInfo& AInfo, TSocksCommand ACommand,
                           const std::string& AHost, int APort, TDeadline ALimit);

// Reads the second reply of a BIND: the peer that connected to the proxy. The caller waits
// for it to become readable first.
TSocksAddress SocksBindReply(TIdIOHandler& AHandler, TSocksVersion AVersion, TDeadline ALimit);

}  // namespace morva

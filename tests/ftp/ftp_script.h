// Shared pieces of the FTP client's scripted-peer tests.
#pragma once

#include <string>
#include <vector>

#include "fixtures/scripted_ftp_peer.h"

namespace morva::test {

using Peer = TScriptedFtpPeer;
using Steps = std::vector<Peer::Step>;

// Every step of the peer and every wait of the client is bounded by this.
constexpr int StepLimitMs = 5000;

inline Steps Join(Steps AFirst, const Steps& ASecond) {
    AFirst.insert(AFirst.end(), ASecond.begin(), ASecond.end());
    return AFirst;
}

// The steps of an upload of ARemote (STOR) up to the server's 150 with the data
// connection open, in either mode.
inline Steps DataOpened(bool APassive, const std::string& ARemote) {
    if (APassive)
        return {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR " + ARemote), Peer::AcceptData(),
                Peer::Reply("150 Go ahead")};
    return {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR " + ARemote),
            Peer::Reply("150 Go ahead"), Peer::ConnectData()};
}

}  // namespace morva::test

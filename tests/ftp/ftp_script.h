// Shared pieces of the FTP client's scripted-peer tests.
#pragma once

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

}  // namespace morva::test

// An FTP component pointed at the tests' daemon with the window's block sizes.
#pragma once

#include "fixtures/ftp_daemon.h"
#include "ftp/ftp_client.h"

namespace morva::test {

inline void PointAtDaemon(TIdFTP& AFtp, const TFtpDaemon& ADaemon, bool APassive) {
    AFtp.SetHost(ADaemon.Host());
    AFtp.SetPort(ADaemon.Port());
    AFtp.SetUsername(ADaemon.User());
    AFtp.SetPassword(ADaemon.Password());
    AFtp.SetPassive(APassive);
    AFtp.SetSendBufferSize(4096);
    AFtp.SetRecvBufferSize(8192);
    AFtp.SetReadTimeout(30000);  // a silent server fails the test instead of hanging it
    AFtp.SetAcceptTimeout(30000);
}

}  // namespace morva::test

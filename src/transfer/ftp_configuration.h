// The settings of the FTP server and account that an upload connects with. Where they come
// from (a file, the environment) is the program's business.
#pragma once

#include <string>

#include "ftp/ftp_client.h"
#include "ftp/proxy_settings.h"

namespace morva {

struct TFtpConfiguration {
    std::string FtpServerHost;
    std::string FtpUserName;
    std::string FtpPassword;
    int Port = 21;
    std::string RemoteDir = "/httpdocs";
    // The login form used when the window's "Utiliza Proxy" is ticked.
    TIdFtpProxyType ProxyType = fpcmUserSite;
    // After each upload, compare the server's SIZE of the file with the bytes sent.
    bool VerifySize = true;
    // An upload that failed or was aborted after some data had gone out is resumed by the
    // next upload of the same file, when the part on the server checks out (auto); off sends
    // every file whole.
    bool Resume = true;
    // How many sessions a queue of files is spread over: the window's own and up to 9 more.
    int Connections = 2;
    // TLS for the session, and how the server's certificate is trusted (the fingerprint
    // as "sha256:" and 64 lower-case hex digits).
    TIdFtpTlsMode Tls = tlsOff;
    TIdTlsTrust TlsTrust;
};

}  // namespace morva

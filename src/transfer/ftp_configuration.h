// The settings of the FTP server and account that an upload connects with. Where they come
// from (a file, the environment) is the program's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "ftp/proxy_settings.h"
#include "transfer/publish_plan.h"

namespace morva {

// The protocol the server is spoken to in: FTP (and FTPS), or SFTP over SSH.
enum TServerProtocol { ptFtp, ptSftp };

struct TFtpConfiguration {
    TServerProtocol Protocol = ptFtp;
    std::string FtpServerHost;
    std::string FtpUserName;
    std::string FtpPassword;
    int Port = 21;
    std::string RemoteDir = "/httpdocs";
    // The login form used when the window's "Utiliza Proxy" is ticked.
    TIdFtpProxyType ProxyType = fpcmUserSite;
    // After each upload, compare the server's SIZE of the file with the bytes sent.
    bool VerifySize = true;
    // After each upload, compare the server's digest of the whole file with the local file's
    // instead, where the server offers one (else the size, as VerifySize).
    bool VerifyHash = false;
    // An upload that failed or was aborted after some data had gone out is resumed by the
    // next upload of the same file, when the part on the server checks out (auto); off sends
    // every file whole.
    bool Resume = true;
    // How many sessions a queue of files is spread over: the window's own and up to 9 more.
    int Connections = 2;
    // The limit in seconds of every wait of a batch run's session and of the further sessions
    // (a reply, a connect, a handshake, a listing, a transfer without progress); 0: none. The
    // window's own session waits without limit, with Abortar and the close button.
    int Timeout = 30;
    std::int32_t TimeoutMs() const { return Timeout * 1000; }
    // How often a file whose session failed (a time-out, a lost connection, a 4xx reply) is
    // sent again on a new session; 0: never.
    int Retries = 3;
    // TLS for the session, and how the server's certificate is trusted (the fingerprint
    // as "sha256:" and 64 lower-case hex digits).
    TIdFtpTlsMode Tls = tlsOff;
    // Which addresses of the server are tried: both families (in the system's order), IPv4
    // only or IPv6 only.
    TIdIPVersion IPVersion = ipAny;
    // EPSV instead of PASV in passive mode on an IPv4 session: off, auto (when the server
    // lists it) or on. An IPv6 session always uses EPSV and EPRT.
    TIdFtpEpsvMode Epsv = epsvOff;
    TIdTlsTrust TlsTrust;
    // The SOCKS proxy that carries every connection; svNoSocks: none. With a user name SOCKS 5
    // offers the login by name and password; SOCKS 4 sends the name as its user id.
    TSocksVersion SocksVersion = svNoSocks;
    std::string SocksHost;
    int SocksPort = 1080;
    std::string SocksUserName;
    std::string SocksPassword;
    // Publishing folders: the local folder that --mirror publishes when none is named (empty:
    // none), what is left out, what deletion never removes, whether files go under a
    // temporary name first (also the files of a queue) and whether those of a folder job are
    // renamed onto their names all at the end of the job (see TPublishOptions), and the modes
    // given to the files after their upload.
    std::string PublishLocalDir;
    std::vector<std::string> PublishExclude = DefaultPublishExclusions();
    std::vector<std::string> PublishProtect;
    bool PublishTempNames = true;
    bool PublishRenameAtEnd = true;
    std::vector<TPublishModeRule> PublishModes;
    // SFTP: the server's key pinned ("SHA256:..."; empty: the known_hosts files decide), the
    // user's and the program's known_hosts (a key trusted always goes to the program's), the
    // private key file and its passphrase, and the SSH agent's socket (empty: no agent).
    std::string HostKey;
    std::string UserKnownHosts;
    std::string OwnKnownHosts;
    std::string KeyFile;
    std::string KeyPassphrase;
    std::string AgentSocket;
};

// What the connection takes besides the configuration: the mode, and the proxy fields when
// a proxy is used.
struct TProxyFields {
    std::string Host;
    int Port = 0;
    std::string UserName;
    std::string Password;
};
struct TConnectOptions {
    bool Passive = false;
    std::optional<TProxyFields> Proxy;
};

}  // namespace morva

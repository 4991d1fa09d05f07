// Where the program finds its FTP server and account: an INI file read with Qt's settings
// reader, each value overridable from the environment.
//
//   $MORVA_FTP_CONFIG, or $XDG_CONFIG_HOME/morva-ftp/morva-ftp.conf (~/.config/... by default)
//
//   [server]
//   protocol=ftp              ; MORVA_FTP_PROTOCOL    (optional: ftp, the default, or sftp)
//   host=ftp.example.com      ; MORVA_FTP_HOST        (ftp:// before it and :port after it
//                             ;   or not, sftp:// for SFTP; that port wins over the port key)
//   port=21                   ; MORVA_FTP_PORT        (optional, default 21; 22 for SFTP)
//   user=account              ; MORVA_FTP_USER
//   password=secret           ; MORVA_FTP_PASSWORD    (optional: else the keyring, or asked)
//   remote_dir=/httpdocs      ; MORVA_FTP_REMOTE_DIR  (optional, default /httpdocs)
//   tls=off                   ; MORVA_FTP_TLS         (optional: off, the default, auto, required)
//   fingerprint=AB:CD:..      ; MORVA_FTP_FINGERPRINT (optional: the server certificate's pin,
//                             ;   its SHA-256 as openssl prints it, "sha256:" before it or not)
//   ca_file=/path/ca.pem      ; MORVA_FTP_CA_FILE     (optional: authorities instead of the system's)
//   ip=any                    ; MORVA_FTP_IP          (optional: any, the default, 4 or 6)
//   epsv=off                  ; MORVA_FTP_EPSV        (optional: off, the default, auto, on)
//   passive=false             ; MORVA_FTP_PASSIVE     (optional: the passive box's state at start)
//   timeout=30                ; MORVA_FTP_TIMEOUT     (optional: seconds, 0 to 86400, default 30;
//                             ;   0: no limit; for batch runs and the further sessions)
//   [proxy]
//   type=user-site            ; MORVA_FTP_PROXY_TYPE  (optional: none, user-site, site,
//                             ;   open, user-pass, transparent)
//   socks=socks5://user@host:1080 ; MORVA_FTP_SOCKS (optional: socks4://, socks4a://,
//                             ;   socks5://, [user@]host[:port], port 1080 by default)
//   socks_password=secret     ; MORVA_FTP_SOCKS_PASSWORD (optional: SOCKS 5's password; else
//                             ;   the keyring's, under the key socks5://user@host:port)
//   [upload]
//   verify=size               ; MORVA_FTP_VERIFY      (optional: size, the default, off, or hash:
//                             ;   the server's digest of the file, else its size)
//   resume=auto               ; MORVA_FTP_RESUME      (optional: auto, the default, or off)
//   connections=2             ; MORVA_FTP_CONNECTIONS (optional: 1 to 10 sessions for a queue, default 2)
//   [publish]
//   local_dir=/home/u/site    ; MORVA_FTP_PUBLISH_DIR (optional: the folder --mirror publishes)
//   exclude=.git/,*~          ; MORVA_FTP_PUBLISH_EXCLUDE (optional: patterns left out, comma
//                             ;   separated, in .gitignore syntax; default .git/ .svn/
//                             ;   .DS_Store Thumbs.db *~ *.swp)
//   protect=.well-known/      ; MORVA_FTP_PUBLISH_PROTECT (optional: patterns that deletion
//                             ;   never removes from the server, the same way; default none)
//   temp_names=on             ; MORVA_FTP_PUBLISH_TEMP_NAMES (optional: on, the default, or off)
//   chmod=*.php=640,cgi-bin/*=755 ; MORVA_FTP_PUBLISH_CHMOD (optional: PATTERN=MODE pairs, the
//                             ;   mode in octal, 000 to 777, set after each file's upload)
//   rename_at_end=true        ; MORVA_FTP_PUBLISH_RENAME_AT_END (optional: true, the default, or
//                             ;   false: each file renamed as it arrives)
//   [sftp]
//   host_key=SHA256:...       ; MORVA_FTP_HOST_KEY    (optional: the server's key pinned, as
//                             ;   ssh-keygen -lf prints it; else ~/.ssh/known_hosts and the
//                             ;   program's $XDG_CONFIG_HOME/morva-ftp/known_hosts)
//   key_file=~/.ssh/id_ed25519 ; MORVA_FTP_KEY_FILE   (optional: a private key to log in with;
//                             ;   the SSH agent is asked too when SSH_AUTH_SOCK is set)
//
// A file that holds a password must not be readable by group or others. Error texts name
// the file, the key and the fix; they never contain the password.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/exception.h"
#include "ftp/proxy_settings.h"
#include "transfer/ftp_configuration.h"
#include "transfer/resume_records.h"

namespace morva {

// The configuration cannot be used; the message says why and what to do.
class EConfigurationError : public Exception {
public:
    using Exception::Exception;
};
// The server or the account is missing: the settings dialog is the fix.
class EConfigurationIncomplete : public EConfigurationError {
public:
    using EConfigurationError::EConfigurationError;
};

// Reads one environment variable; none when it is not set.
using TEnvironment = std::function<std::optional<std::string>(const std::string& AName)>;
TEnvironment ProcessEnvironment();

std::string ConfigurationFilePath(const TEnvironment& AEnvironment);
// The user's SSH known_hosts (~/.ssh/known_hosts) and the program's own, where a host key
// trusted always is kept ($XDG_CONFIG_HOME/morva-ftp/known_hosts); empty when no home is known.
std::string UserKnownHostsPath(const TEnvironment& AEnvironment);
std::string OwnKnownHostsPath(const TEnvironment& AEnvironment);
// The folder of the program's state (the records of interrupted uploads):
// $XDG_STATE_HOME/morva-ftp, or ~/.local/state/morva-ftp; empty when neither is known.
std::string StateFolderPath(const TEnvironment& AEnvironment);
// StateFolderPath's folder when the records may be kept there; else empty (nothing is then
// resumed in the run) with AProblem saying why, to be told once: a folder that is a link, is
// another user's or is writable by group or others, or a records file that is not a regular
// file. AProblem is cleared when the folder may be used.
std::string UsableStateFolder(const TEnvironment& AEnvironment, std::string& AProblem);

// Every environment variable the configuration reads (MORVA_FTP_*), the file's own included.
std::vector<std::string> ConfigurationVariables();

// Reads the file (when it exists) and the environment. Raises EConfigurationError.
// APasswordGiven, when given, tells whether the environment or the file holds a password
// (possibly empty); when neither does, the password is the keyring's or the user's business.
// ASocksPasswordGiven tells the same of the SOCKS proxy's password.
TFtpConfiguration LoadFtpConfiguration(const TEnvironment& AEnvironment = ProcessEnvironment(),
                                       bool* APasswordGiven = nullptr, bool* ASocksPasswordGiven = nullptr);
// The passive setting, the initial state of the window's "Conexão Passiva" box (false when
// not set). Raises EConfigurationError for a value other than true or false.
bool PassiveSetting(const TEnvironment& AEnvironment = ProcessEnvironment());

// How long (ms) a watched folder stays quiet before its changes are sent: 500, or the
// hidden MORVA_FTP_WATCH_SETTLE_MS (10 to 60000; tests lower it). Another value is ignored.
int WatchSettleMs(const TEnvironment& AEnvironment = ProcessEnvironment());
// How long (ms) a watch without a window waits before it compares the folder again after a
// job that did not end whole: 30000, doubled at each failure up to ten minutes; or the hidden
// MORVA_FTP_WATCH_RETRY_MS (10 to 3600000; tests lower it).
int WatchRetryMs(const TEnvironment& AEnvironment = ProcessEnvironment());

// The server as the host setting and the settings dialog take it, spaces around it left out:
// a name or an address, ftp:// before it or not, :port after it or not (an IPv6 address in
// brackets when a port follows it). AHost and APort (0: none given) are set when it is valid.
enum THostProblem {
    hpValid,
    hpSftp,     // sftp://: an SFTP server (AHost and APort are set)
    hpInvalid,  // not such a server (another scheme, a path, a user, a bad port...)
};
THostProblem ParseFtpHost(const std::string& AText, std::string& AHost, int& APort);
// What to write instead, for a problem of ParseFtpHost.
std::string FtpHostProblemText(THostProblem AProblem);

// A SOCKS proxy's address as the setting and the settings dialog take it:
// socks5://[user@]host[:port], also socks4:// and socks4a://, port 1080 by default.
enum TSocksUrlProblem {
    suValid,          // AConfig's SOCKS version, host, port and user are set from it
    suInvalid,        // not such an address (AConfig left as it was)
    suPasswordInUrl,  // "user:password@": the password goes apart, never in the address
};
TSocksUrlProblem ParseSocksProxy(const std::string& AUrl, TFtpConfiguration& AConfig);
// A SOCKS 5 proxy with a user whose password neither the environment nor the file gave:
// the keyring's, or the user's, business.
bool SocksPasswordWanted(const TFtpConfiguration& AConfig, bool ASocksPasswordGiven);

// Whether a session opened with AOpen would open otherwise with ANow: another server, port,
// account (user or password), remote folder, TLS setting, proxy, protocol or SSH key (the
// server's pinned, the key file or its passphrase). The passwords are the
// ones each would log in with. A certificate's pin is left out: "Confiar sempre" pins the
// certificate the open session took.
bool SessionSettingsDiffer(const TFtpConfiguration& AOpen, const TFtpConfiguration& ANow);

// The proxy type for a name of the [proxy] type setting; none for an unknown name.
std::optional<TIdFtpProxyType> ProxyTypeByName(const std::string& AName);

}  // namespace morva

// Where the program finds its FTP server and account: an INI file read with Qt's settings
// reader, each value overridable from the environment.
//
//   $MORVA_FTP_CONFIG, or $XDG_CONFIG_HOME/morva-ftp/morva-ftp.conf (~/.config/... by default)
//
//   [server]
//   host=ftp.example.com      ; MORVA_FTP_HOST
//   port=21                   ; MORVA_FTP_PORT        (optional, default 21)
//   user=account              ; MORVA_FTP_USER
//   password=secret           ; MORVA_FTP_PASSWORD
//   remote_dir=/httpdocs      ; MORVA_FTP_REMOTE_DIR  (optional, default /httpdocs)
//   tls=off                   ; MORVA_FTP_TLS         (optional: off, the default, auto, required)
//   fingerprint=sha256:AB:..  ; MORVA_FTP_FINGERPRINT (optional: the server certificate's pin)
//   ca_file=/path/ca.pem      ; MORVA_FTP_CA_FILE     (optional: authorities instead of the system's)
//   [proxy]
//   type=user-site            ; MORVA_FTP_PROXY_TYPE  (optional: none, user-site, site,
//                             ;   open, user-pass, transparent)
//   [upload]
//   verify=size               ; MORVA_FTP_VERIFY      (optional: size, the default, or off)
//   resume=auto               ; MORVA_FTP_RESUME      (optional: auto, the default, or off)
//   connections=2             ; MORVA_FTP_CONNECTIONS (optional: 1 to 10 sessions for a queue, default 2)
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

namespace morva {

// The configuration cannot be used; the message says why and what to do.
class EConfigurationError : public Exception {
public:
    using Exception::Exception;
};

// Reads one environment variable; none when it is not set.
using TEnvironment = std::function<std::optional<std::string>(const std::string& AName)>;
TEnvironment ProcessEnvironment();

std::string ConfigurationFilePath(const TEnvironment& AEnvironment);
// The folder of the program's state (the records of interrupted uploads):
// $XDG_STATE_HOME/morva-ftp, or ~/.local/state/morva-ftp; empty when neither is known.
std::string StateFolderPath(const TEnvironment& AEnvironment);

// Every environment variable the configuration reads (MORVA_FTP_*), the file's own included.
std::vector<std::string> ConfigurationVariables();

// Reads the file (when it exists) and the environment. Raises EConfigurationError.
TFtpConfiguration LoadFtpConfiguration(const TEnvironment& AEnvironment = ProcessEnvironment());

// The proxy type for a name of the [proxy] type setting; none for an unknown name.
std::optional<TIdFtpProxyType> ProxyTypeByName(const std::string& AName);

}  // namespace morva

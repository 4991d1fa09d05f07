// The desktop's keyring (the Secret Service of the session bus, through QtKeychain): the
// account's password is kept there under the service "morva-ftp" and the key
// "user@host:port", so that the configuration file holds none; a SOCKS 5 proxy's password
// under "socks5://user@host:port".
#pragma once

#include <string>

namespace morva {

enum TKeyringStatus {
    ksDone,       // read (Password holds it), written or removed
    ksNotFound,   // no password under the key
    ksNoService,  // no session bus, or no keyring service on it
    ksRefused,    // the keyring is locked or refused (Reason says why)
};

struct TKeyringResult {
    TKeyringStatus Status = ksDone;
    std::string Password;
    std::string Reason;  // the keyring's own words, for ksRefused
};

class TKeyring {
public:
    static constexpr const char* Service = "morva-ftp";
    // "user@host:port".
    static std::string Key(const std::string& AUser, const std::string& AHost, int APort);
    // A SOCKS 5 proxy's password: "socks5://user@host:port", as the proxy's address shows it
    // (an IPv6 address in brackets), so that it never meets an FTP account's key.
    static std::string SocksKey(const std::string& AUser, const std::string& AHost, int APort);
    // An SSH key file's passphrase: "ssh-key:" and the file's path.
    static std::string KeyFileKey(const std::string& APath);

    // A keyring service answers on the session bus.
    static bool Available();
    // Each waits for the keyring's answer (its own event loop runs meanwhile).
    static TKeyringResult Read(const std::string& AKey);
    static TKeyringResult Write(const std::string& AKey, const std::string& APassword);
    static TKeyringResult Remove(const std::string& AKey);
};

// The message for a keyring that could not be used for AKey, in Portuguese.
std::string KeyringFailureText(const TKeyringResult& AResult, const std::string& AKey);

}  // namespace morva

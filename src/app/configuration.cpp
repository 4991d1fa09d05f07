/*
 * Builds one checked TFtpConfiguration from the INI file and the environment, and holds the
 * address parsers and path rules that go with it. ConfigurationFilePath picks the file, OpenFile
 * parses it, and a TReader looks up each setting by its file key, finding the variable that
 * overrides it in the Keys table. LoadFtpConfiguration then checks the values one after the other
 * and raises an error that names the source of the first bad one. The environment comes in as a
 * function and nothing read is kept between calls, so each call sees the file and the variables as
 * they are then. ParseFtpHost and ParseSocksProxy work on plain text and write their results only
 * once the whole address has passed.
 */
#include "app/configuration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "app/qt_text.h"
#include "sftp/sftp_client.h"

namespace morva {

namespace {

// A day: a longer wait is no limit at all.
constexpr int MaxTimeout = 86400;

// The settings: the file's key ("section/name") and the environment variable that overrides it.
struct TKey {
    const char* FileKey;
    const char* Variable;
};
// A setting needs its row here before TReader can read it: VariableOf throws for a key that is not
// in the table. ConfigurationVariables lists its names from the same rows, so a new row shows up
// there too.
constexpr TKey Keys[] = {
    {"", "MORVA_FTP_CONFIG"},  // the file itself
    {"server/protocol", "MORVA_FTP_PROTOCOL"},
    {"server/host", "MORVA_FTP_HOST"},
    {"server/port", "MORVA_FTP_PORT"},
    {"server/user", "MORVA_FTP_USER"},
    {"server/password", "MORVA_FTP_PASSWORD"},
    {"server/remote_dir", "MORVA_FTP_REMOTE_DIR"},
    {"server/tls", "MORVA_FTP_TLS"},
    {"server/fingerprint", "MORVA_FTP_FINGERPRINT"},
    {"server/ca_file", "MORVA_FTP_CA_FILE"},
    {"server/ip", "MORVA_FTP_IP"},
    {"server/epsv", "MORVA_FTP_EPSV"},
    {"server/passive", "MORVA_FTP_PASSIVE"},
    {"server/timeout", "MORVA_FTP_TIMEOUT"},
    {"proxy/type", "MORVA_FTP_PROXY_TYPE"},
    {"proxy/socks", "MORVA_FTP_SOCKS"},
    {"proxy/socks_password", "MORVA_FTP_SOCKS_PASSWORD"},
    {"upload/verify", "MORVA_FTP_VERIFY"},
    {"upload/resume", "MORVA_FTP_RESUME"},
    {"upload/connections", "MORVA_FTP_CONNECTIONS"},
    {"upload/retries", "MORVA_FTP_RETRIES"},
    {"publish/local_dir", "MORVA_FTP_PUBLISH_DIR"},
    {"publish/exclude", "MORVA_FTP_PUBLISH_EXCLUDE"},
    {"publish/protect", "MORVA_FTP_PUBLISH_PROTECT"},
    {"publish/temp_names", "MORVA_FTP_PUBLISH_TEMP_NAMES"},
    {"publish/chmod", "MORVA_FTP_PUBLISH_CHMOD"},
    {"publish/rename_at_end", "MORVA_FTP_PUBLISH_RENAME_AT_END"},
    {"sftp/host_key", "MORVA_FTP_HOST_KEY"},
    {"sftp/key_file", "MORVA_FTP_KEY_FILE"},
};

// Linear search by exact file key. A miss is a programming error, not a user's mistake, hence
// std::logic_error instead of EConfigurationError.
const char* VariableOf(const std::string& AFileKey) {
    for (const TKey& key : Keys)
        if (AFileKey == key.FileKey) return key.Variable;
    throw std::logic_error("no configuration key " + AFileKey);
}

// A value as written in the file. Qt reads an unquoted value with commas as a list.
std::optional<std::string> FileValue(const QSettings& ASettings, const char* AKey) {
    // A key that is present but empty must come back as an empty string, not as none: callers such
    // as LoadFtpConfiguration tell "given, but empty" from "not given".
    if (!ASettings.contains(AKey)) return std::nullopt;
    const QVariant value = ASettings.value(AKey);
    // Puts the list back together as one text: exclude=.git/,*~ is read as the two items ".git/"
    // and "*~" and returned as ".git/,*~", which ReadPatterns splits again by its own rules.
    if (value.typeId() == QMetaType::QStringList) return StdText(value.toStringList().join(','));
    return StdText(value.toString());
}

// Where a value came from, for messages.
struct TSource {
    // With its preposition, for "Valor inválido ...": "na variável de ambiente MORVA_FTP_PORT"
    // or "em <file>, chave port da seção [server]".
    std::string Where;
    // The text as the environment or the file gave it, not trimmed or checked; each setting's
    // reader decides what it tolerates.
    std::string Value;
};

// Looks a setting up in both places and remembers where it was found, so that an error can point
// at the variable or at the file's key. It keeps a reference to the environment and a bare pointer
// to the settings, so both must outlive it; ASettings is null when there is no file.
class TReader {
public:
    TReader(const TEnvironment& AEnvironment, std::string APath, const QSettings* ASettings)
        : FEnvironment(AEnvironment), FPath(std::move(APath)), FSettings(ASettings) {}

    // The environment variable when set, else the file's key; none when neither has it.
    std::optional<TSource> Read(const char* AKey) const {
        const char* const variable = VariableOf(AKey);
        // A variable that is set to an empty text still counts and hides the file's key; only an
        // unset one lets the file speak.
        if (std::optional<std::string> value = FEnvironment(variable))
            return TSource{std::string("na variável de ambiente ") + variable, *value};
        if (FSettings) {
            const std::string key(AKey);
            // Splits the key for the message: "server/port" has its slash at 6, which gives the
            // section "server" and the name "port".
            const std::size_t slash = key.find('/');
            if (std::optional<std::string> value = FileValue(*FSettings, AKey))
                return TSource{"em " + FPath + ", chave " + key.substr(slash + 1) + " da seção [" + key.substr(0, slash) + "]",
                               *value};
        }
        return std::nullopt;
    }

private:
    const TEnvironment& FEnvironment;
    std::string FPath;
    const QSettings* FSettings;
};

// Never returns, so callers may use the checked value right after the call without an else. The
// message quotes the value as given, so this must not be called for a setting that holds a
// password.
[[noreturn]] void InvalidValue(const TSource& ASource, const std::string& AExpected) {
    throw EConfigurationError("Valor inválido " + ASource.Where + ": \"" + ASource.Value + "\".\n" + AExpected);
}

// Tests the read bits of group and others: mode 0640 leaves 0040 and is refused, 0600 leaves 0 and
// passes. stat follows a symbolic link, so the mode is that of the file it leads to. When stat
// fails there is nothing to judge and the check lets it go.
void CheckNotReadableByOthers(const std::string& APath) {
    struct stat info {};
    if (stat(APath.c_str(), &info) != 0) return;
    if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    throw EConfigurationError("O arquivo de configuração " + APath +
                              " contém a senha do FTP e pode ser lido por outros usuários.\n"
                              "Proteja-o com:\n\n    chmod 600 " + APath);
}

// Raises the derived EConfigurationIncomplete, so a caller that wants to offer the settings dialog
// has to catch it before EConfigurationError.
[[noreturn]] void MissingValue(const std::string& APath, const char* AKey) {
    throw EConfigurationIncomplete(std::string("O servidor de FTP não está configurado (falta ") + AKey + ").\n" +
                              "Crie o arquivo " + APath + " com as linhas:\n\n"
                              "[server]\n"
                              "host=ftp.exemplo.com.br\n"
                              "user=usuario\n"
                              "password=senha\n\n"
                              "e proteja-o com:\n\n    chmod 600 " + APath);
}

// Comma-separated patterns in .gitignore syntax, each trimmed (a space escaped by a backslash
// at its end stays); empty ones are none. A pattern that ends in a lone backslash would match
// nothing: refused, rather than exclude or protect less than it seems to.
std::vector<std::string> ReadPatterns(const TSource& ASource) {
    std::vector<std::string> patterns;
    // The split knows no escape for the comma, so a pattern cannot contain one.
    for (const QString& part : QtText(ASource.Value).split(',', Qt::SkipEmptyParts)) {
        QString pattern = part.trimmed();
        if (pattern.isEmpty()) continue;
        const qsizetype end = part.indexOf(pattern) + pattern.size();
        if (pattern.endsWith('\\') && end < part.size() && part[end] == ' ') pattern += ' ';
        // The pattern goes into a throwaway TPathPatterns just to learn whether it is accepted;
        // the result keeps the text, not the compiled form.
        if (!TPathPatterns().Add(StdText(pattern)))
            InvalidValue(ASource, "Um padrão não pode terminar com uma barra invertida sozinha; para a própria "
                                  "barra, escreva \\\\.");
        patterns.push_back(StdText(pattern));
    }
    return patterns;
}

// Sorts the outcomes of ParseSocksProxy into errors. The password case has its own message because
// InvalidValue would quote the whole address.
void ReadSocksProxy(const TSource& ASource, TFtpConfiguration& AConfig) {
    switch (ParseSocksProxy(ASource.Value, AConfig)) {
        case suValid:
            return;
        case suPasswordInUrl:
            // Not repeated: a password written into the address would end up in messages and logs.
            throw EConfigurationError("A senha do proxy SOCKS não vai no endereço em " + ASource.Where +
                                      ": use a chave socks_password ou MORVA_FTP_SOCKS_PASSWORD.");
        case suInvalid:
            InvalidValue(ASource,
                         "O proxy SOCKS é socks5://[usuário@]host[:porta], ou socks4:// ou socks4a://; a porta padrão é 1080.");
    }
}

}  // namespace

// socks5://[user@]host[:port], also socks4:// and socks4a://; an IPv6 address in brackets.
TSocksUrlProblem ParseSocksProxy(const std::string& AUrl, TFtpConfiguration& AConfig) {
    static const std::pair<const char*, TSocksVersion> schemes[] = {
        {"socks4://", svSocks4}, {"socks4a://", svSocks4A}, {"socks5://", svSocks5}};
    std::string rest = AUrl;
    TSocksVersion version = svNoSocks;
    for (const auto& [scheme, value] : schemes) {
        const std::size_t length = std::char_traits<char>::length(scheme);
        if (QtText(rest.substr(0, length)).toLower() == scheme) {
            version = value;
            rest.erase(0, length);
            break;
        }
    }
    if (version == svNoSocks) return suInvalid;
    std::string user;
    // The last @ divides user from host, so a user name may itself contain one:
    // "ana@casa@proxy:9050" gives the user "ana@casa" and the rest "proxy:9050". An @ with nothing
    // before it is refused.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        rest.erase(0, at + 1);
        if (user.find(':') != std::string::npos) return suPasswordInUrl;
        if (user.empty()) return suInvalid;
    }
    std::string host = rest;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:9050" gives the
    // host "::1" and, from the ":9050" after the bracket, the port "9050". Anything else after the
    // bracket is refused, as is a colon with no port.
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return suInvalid;
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return suInvalid;
            port = after.substr(1);
            if (port.empty()) return suInvalid;
        }
    } else if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
        // Cuts at the first colon, so an IPv6 address without brackets does not get through:
        // "fe80::1" would give the port ":1", which fails the digits test below.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return suInvalid;
    }
    if (host.empty() || host.find_first_of("/?# ") != std::string::npos) return suInvalid;
    int portNumber = 1080;
    if (!port.empty()) {
        bool ok = false;
        portNumber = QtText(port).toInt(&ok, 10);
        // The digits test is needed beside toInt, which would also take a sign, as in "+1080".
        if (!ok || portNumber < 1 || portNumber > 65535 || port.find_first_not_of("0123456789") != std::string::npos)
            return suInvalid;
    }
    // Written only now that every part has passed, so a refused address leaves AConfig untouched.
    // The user is set even when empty, which clears one from before; the SOCKS password is not
    // touched here.
    AConfig.SocksVersion = version;
    AConfig.SocksHost = host;
    AConfig.SocksPort = portNumber;
    AConfig.SocksUserName = user;
    return suValid;
}

THostProblem ParseFtpHost(const std::string& AText, std::string& AHost, int& APort) {
    std::string rest = StdText(QtText(AText).trimmed());
    bool sftp = false;
    const std::size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        const QString scheme = QtText(rest.substr(0, schemeEnd)).toLower();
        sftp = scheme == "sftp";
        if (scheme != "ftp" && !sftp) return hpInvalid;
        rest.erase(0, schemeEnd + 3);
        // "ftp://host/" as a browser copies it; a folder after it is the remote_dir's business.
        if (rest.ends_with('/')) rest.pop_back();
    }
    std::string host = rest;
    std::string port;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return hpInvalid;
        host = rest.substr(1, close - 1);
        // What follows the bracket must be nothing or a colon and a port: "[::1]" and "[::1]:2121"
        // pass, "[::1]2121" and "[::1]:" do not.
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return hpInvalid;
            port = after.substr(1);
            if (port.empty()) return hpInvalid;
        }
    } else if (const std::size_t colon = rest.find(':'); colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
        // One colon: a port after the host; more: an IPv6 address alone.
        host = rest.substr(0, colon);
        // "ftp.example.com:2121" has one colon and is cut here; "2001:db8::1" has more and stays
        // whole as the host, with no port.
        port = rest.substr(colon + 1);
        if (port.empty()) return hpInvalid;
    }
    if (host.empty() || host.find_first_of("/?#@[] \t") != std::string::npos) return hpInvalid;
    // 0 stands for "no port given"; it cannot clash with a real one, since a written port must be
    // from 1 to 65535.
    int portNumber = 0;
    if (!port.empty()) {
        bool ok = false;
        portNumber = QtText(port).toInt(&ok, 10);
        if (!ok || portNumber < 1 || portNumber > 65535 || port.find_first_not_of("0123456789") != std::string::npos)
            return hpInvalid;
    }
    // The outputs are set only on success, hpSftp included; after hpInvalid they hold what the
    // caller had put there.
    AHost = host;
    APort = portNumber;
    return sftp ? hpSftp : hpValid;
}

std::string FtpHostProblemText(THostProblem AProblem) {
    if (AProblem == hpSftp)
        return "Um servidor sftp:// fala SFTP: escolha o protocolo SFTP (protocol=sftp na seção [server]) "
               "ou escreva o servidor de FTP sem sftp://, como ftp.exemplo.com.br.";
    return "Escreva o nome ou o endereço do servidor, como ftp.exemplo.com.br ou 192.0.2.10, com ftp:// antes "
           "e :porta depois ou não (ftp://ftp.exemplo.com.br:2121).";
}

// A password given as an empty text counts as given, so nobody is asked for it.
bool SocksPasswordWanted(const TFtpConfiguration& AConfig, bool ASocksPasswordGiven) {
    // SOCKS 4 sends the user as its user id only.
    return AConfig.SocksVersion == svSocks5 && !AConfig.SocksUserName.empty() && !ASocksPasswordGiven;
}

// Ties the fields that matter into tuples of references and compares them in one go, with no
// copies of the passwords. Fields not in the list, such as the timeout, the retries or the number
// of connections, can change without the sessions counting as different; a new setting that
// affects how a session opens has to be added here.
bool SessionSettingsDiffer(const TFtpConfiguration& AOpen, const TFtpConfiguration& ANow) {
    auto connection = [](const TFtpConfiguration& A) {
        return std::tie(A.FtpServerHost, A.Port, A.FtpUserName, A.FtpPassword, A.RemoteDir, A.Tls, A.TlsTrust.CAFile,
                        A.ProxyType, A.SocksVersion, A.SocksHost, A.SocksPort, A.SocksUserName, A.SocksPassword,
                        A.Protocol, A.HostKey, A.KeyFile, A.KeyPassphrase);
    };
    return connection(AOpen) != connection(ANow);
}

TEnvironment ProcessEnvironment() {
    return [](const std::string& AName) -> std::optional<std::string> {
        const char* value = std::getenv(AName.c_str());
        if (!value) return std::nullopt;
        // Copied at once, because the storage getenv points to may change with a later change of
        // the environment. A variable set to nothing gives an empty string, not none.
        return std::string(value);
    };
}

// Taken from the Keys table alone: the XDG folders, HOME, SSH_AUTH_SOCK and the hidden watch
// settings are read elsewhere and are not in the list.
std::vector<std::string> ConfigurationVariables() {
    std::vector<std::string> names;
    for (const TKey& key : Keys) names.emplace_back(key.Variable);
    return names;
}

// An empty variable is treated as unset, both for the file's own and for XDG_CONFIG_HOME. The path
// is only worked out; whether the file exists is for OpenFile to find.
std::string ConfigurationFilePath(const TEnvironment& AEnvironment) {
    if (std::optional<std::string> file = AEnvironment(VariableOf("")); file && !file->empty()) return *file;
    std::string base;
    if (std::optional<std::string> xdg = AEnvironment("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        base = *xdg;
    else
        base = AEnvironment("HOME").value_or("") + "/.config";
    return base + "/morva-ftp/morva-ftp.conf";
}

std::string UserKnownHostsPath(const TEnvironment& AEnvironment) {
    const std::string home = AEnvironment("HOME").value_or("");
    return home.empty() ? std::string() : home + "/.ssh/known_hosts";
}

// Follows the same XDG rule as ConfigurationFilePath, but gives an empty path when HOME is missing
// or empty too, so that no file is made up outside a home.
std::string OwnKnownHostsPath(const TEnvironment& AEnvironment) {
    std::string base;
    if (std::optional<std::string> xdg = AEnvironment("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        base = *xdg;
    else if (std::optional<std::string> home = AEnvironment("HOME"); home && !home->empty())
        base = *home + "/.config";
    else
        return std::string();
    return base + "/morva-ftp/known_hosts";
}

std::string StateFolderPath(const TEnvironment& AEnvironment) {
    if (std::optional<std::string> xdg = AEnvironment("XDG_STATE_HOME"); xdg && !xdg->empty())
        return *xdg + "/morva-ftp";
    if (std::optional<std::string> home = AEnvironment("HOME"); home && !home->empty())
        return *home + "/.local/state/morva-ftp";
    return std::string();
}

// There are two kinds of empty result: with AProblem empty, no state folder is known at all; with
// a text in it, the folder is known but must not be used. Only the second is worth telling the
// user.
std::string UsableStateFolder(const TEnvironment& AEnvironment, std::string& AProblem) {
    AProblem.clear();
    const std::string folder = StateFolderPath(AEnvironment);
    if (folder.empty()) return folder;
    const TResumeRecords records(folder);
    std::string reason;
    switch (records.Problem()) {
        case rpNone: return folder;
        case rpFolderIsLink: reason = "A pasta de estado " + folder + " é um link simbólico"; break;
        case rpFolderNotFolder: reason = folder + " não é uma pasta"; break;
        case rpFolderNotOwned: reason = "A pasta de estado " + folder + " pertence a outro usuário"; break;
        case rpFolderOpen:
        {
            struct stat info {};
            char mode[8] = "?";
            // lstat looks at the folder itself, not at what a link leads to. The mask leaves at
            // most four octal digits, such as 0775, which fit the buffer with their final zero; if
            // lstat fails the message shows "?".
            if (lstat(folder.c_str(), &info) == 0) std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777u);
            reason = "A pasta de estado " + folder + " pode ser alterada por outros usuários (modo " + mode + ")";
            break;
        }
        case rpFileNotRegular: reason = records.FilePath() + " não é um arquivo comum"; break;
        case rpFolderUnreadable: reason = "Não foi possível ler a pasta de estado " + folder; break;
    }
    // Reached by each case that breaks out of the switch with a reason; rpNone has returned
    // already.
    AProblem = reason + "; os envios interrompidos não serão retomados nesta execução.";
    return std::string();
}

// Names must match exactly, in lower case. None is different from fpcmNone, which is the valid
// choice "none".
std::optional<TIdFtpProxyType> ProxyTypeByName(const std::string& AName) {
    static const std::pair<const char*, TIdFtpProxyType> names[] = {
        {"none", fpcmNone},         {"user-site", fpcmUserSite}, {"site", fpcmSite},
        {"open", fpcmOpen},         {"user-pass", fpcmUserPass}, {"transparent", fpcmTransparent},
    };
    for (const auto& [name, type] : names)
        if (AName == name) return type;
    return std::nullopt;
}

namespace {

// The file as Qt reads it, when it exists. Raises EConfigurationError.
std::unique_ptr<QSettings> OpenFile(const std::string& APath) {
    // QSettings reports no error for a file that does not exist, so its absence is found out first
    // and told as null. Callers then go on with the environment alone.
    struct stat info {};
    if (stat(APath.c_str(), &info) != 0) return nullptr;
    auto settings = std::make_unique<QSettings>(QtText(APath), QSettings::IniFormat);
    // Without these two checks an unreadable or malformed file would look like one with settings
    // missing, and the user would be told to write a host that may already be there.
    if (settings->status() == QSettings::AccessError)
        throw EConfigurationError("O arquivo de configuração " + APath + " não pode ser lido.");
    if (settings->status() == QSettings::FormatError)
        throw EConfigurationError("O arquivo de configuração " + APath + " não está no formato INI.");
    return settings;
}

// Shared by PassiveSetting and LoadFtpConfiguration, so both refuse the same values. Only the
// exact words true and false are taken, not 1 or yes.
bool ReadPassive(const TReader& AReader) {
    const std::optional<TSource> passive = AReader.Read("server/passive");
    if (!passive) return false;
    if (passive->Value != "true" && passive->Value != "false") InvalidValue(*passive, "Valores de passive: false, true.");
    return passive->Value == "true";
}

}  // namespace

// Reads this one key and checks no other, so it works while the host or the user is still missing.
// A file that cannot be read or parsed still raises an error.
bool PassiveSetting(const TEnvironment& AEnvironment) {
    const std::string path = ConfigurationFilePath(AEnvironment);
    const std::unique_ptr<QSettings> settings = OpenFile(path);
    const TReader reader(AEnvironment, path, settings.get());
    return ReadPassive(reader);
}

namespace {

// A hidden setting in milliseconds: ADefault unless the variable holds a number from AMin to
// AMax.
int HiddenMs(const TEnvironment& AEnvironment, const char* AVariable, int ADefault, int AMin, int AMax) {
    const std::optional<std::string> value = AEnvironment(AVariable);
    // The limit of seven characters keeps std::stoi from overflowing, as the digits test keeps it
    // from throwing on other text: the largest number that gets through is 9999999.
    if (!value || value->empty() || value->size() > 7 || value->find_first_not_of("0123456789") != std::string::npos)
        return ADefault;
    const int ms = std::stoi(*value);
    // A number out of range gives the default instead of the nearest limit: with 10 to 60000 and a
    // default of 500, "5" gives 500, not 10.
    return ms >= AMin && ms <= AMax ? ms : ADefault;
}

}  // namespace

int WatchSettleMs(const TEnvironment& AEnvironment) {
    return HiddenMs(AEnvironment, "MORVA_FTP_WATCH_SETTLE_MS", 500, 10, 60000);
}

int WatchRetryMs(const TEnvironment& AEnvironment) {
    return HiddenMs(AEnvironment, "MORVA_FTP_WATCH_RETRY_MS", 30000, 10, 3600000);
}

// The order of the steps counts: the protocol comes before the port and the host, which depend on
// it, and the missing host or user is reported last. The two flags are set along the way, so they
// may already be written when a later setting raises an error.
TFtpConfiguration LoadFtpConfiguration(const TEnvironment& AEnvironment, bool* APasswordGiven,
                                       bool* ASocksPasswordGiven) {
    const std::string path = ConfigurationFilePath(AEnvironment);
    const std::unique_ptr<QSettings> settings = OpenFile(path);
    // Asks whether the file has the key, not whether its value is used: the file must be closed to
    // others even when the environment overrides the password, or when the password is empty.
    if (settings && (settings->contains("server/password") || settings->contains("proxy/socks_password")))
        CheckNotReadableByOthers(path);
    const TReader reader(AEnvironment, path, settings.get());

    TFtpConfiguration config;
    if (auto protocol = reader.Read("server/protocol")) {
        if (protocol->Value != "ftp" && protocol->Value != "sftp") InvalidValue(*protocol, "Valores de protocol: ftp, sftp.");
        config.Protocol = protocol->Value == "sftp" ? ptSftp : ptFtp;
    }
    // SSH's own port, where none is given.
    if (config.Protocol == ptSftp) config.Port = 22;
    const std::optional<TSource> host = reader.Read("server/host");
    int hostPort = 0;
    // A blank host is skipped instead of refused, so it ends at MissingValue below, as an absent
    // one does, and not as an invalid value.
    if (host && !QtText(host->Value).trimmed().isEmpty()) {
        const THostProblem problem = ParseFtpHost(host->Value, config.FtpServerHost, hostPort);
        if (problem != hpValid && !(problem == hpSftp && config.Protocol == ptSftp))
            InvalidValue(*host, FtpHostProblemText(problem));
    }
    if (auto user = reader.Read("server/user")) config.FtpUserName = user->Value;
    const std::optional<TSource> password = reader.Read("server/password");
    if (password) config.FtpPassword = password->Value;
    // Tells an empty password, which is an answer, from none at all, which leaves the caller to
    // get one.
    if (APasswordGiven) *APasswordGiven = password.has_value();
    if (auto dir = reader.Read("server/remote_dir")) config.RemoteDir = dir->Value;
    if (auto port = reader.Read("server/port")) {
        bool ok = false;
        const int value = QtText(port->Value).trimmed().toInt(&ok, 10);
        if (!ok || value < 1 || value > 65535) InvalidValue(*port, "A porta é um número de 1 a 65535.");
        config.Port = value;
    }
    // Must come after the port key, since the port written in the host wins:
    // host=ftp.example.com:2121 with port=21 gives 2121. The port key is still checked, so a bad
    // one is refused even when it would not be used.
    if (hostPort != 0) config.Port = hostPort;
    if (auto timeout = reader.Read("server/timeout")) {
        bool ok = false;
        const int value = QtText(timeout->Value).trimmed().toInt(&ok, 10);
        if (!ok || value < 0 || value > MaxTimeout)
            InvalidValue(*timeout, "O tempo limite é um número inteiro de segundos, de 0 a 86400 (0: sem limite).");
        config.Timeout = value;
    }
    if (auto type = reader.Read("proxy/type")) {
        const std::optional<TIdFtpProxyType> value = ProxyTypeByName(type->Value);
        if (!value) InvalidValue(*type, "Tipos de proxy: none, user-site, site, open, user-pass, transparent.");
        config.ProxyType = *value;
    }
    if (auto verify = reader.Read("upload/verify")) {
        if (verify->Value != "size" && verify->Value != "off" && verify->Value != "hash")
            InvalidValue(*verify, "Valores de verify: size, off, hash.");
        // hash falls back to the size where the server gives no digest.
        config.VerifySize = verify->Value != "off";
        // The two flags together: size sets only VerifySize, off sets neither, hash sets both.
        config.VerifyHash = verify->Value == "hash";
    }
    if (auto resume = reader.Read("upload/resume")) {
        if (resume->Value != "auto" && resume->Value != "off") InvalidValue(*resume, "Valores de resume: auto, off.");
        config.Resume = resume->Value == "auto";
    }
    if (auto connections = reader.Read("upload/connections")) {
        bool ok = false;
        const int value = QtText(connections->Value).trimmed().toInt(&ok, 10);
        if (!ok || value < 1 || value > 10) InvalidValue(*connections, "As conexões são um número de 1 a 10.");
        config.Connections = value;
    }
    if (auto retries = reader.Read("upload/retries")) {
        bool ok = false;
        const int value = QtText(retries->Value).trimmed().toInt(&ok, 10);
        if (!ok || value < 0 || value > 100) InvalidValue(*retries, "O número de novas tentativas vai de 0 a 100.");
        config.Retries = value;
    }
    if (auto tls = reader.Read("server/tls")) {
        static const std::pair<const char*, TIdFtpTlsMode> modes[] = {
            {"off", tlsOff}, {"auto", tlsAuto}, {"required", tlsRequired}};
        // Compares the text exactly and takes the mode from the matching row; reaching the end of
        // the table means an unknown word. The ip and epsv settings below work the same way.
        const auto* mode = std::find_if(std::begin(modes), std::end(modes),
                                        [&](const auto& AMode) { return tls->Value == AMode.first; });
        if (mode == std::end(modes)) InvalidValue(*tls, "Valores de tls: off, auto, required.");
        config.Tls = mode->second;
    }
    if (auto ip = reader.Read("server/ip")) {
        static const std::pair<const char*, TIdIPVersion> versions[] = {{"any", ipAny}, {"4", ipV4}, {"6", ipV6}};
        const auto* version = std::find_if(std::begin(versions), std::end(versions),
                                           [&](const auto& AVersion) { return ip->Value == AVersion.first; });
        if (version == std::end(versions)) InvalidValue(*ip, "Valores de ip: any, 4, 6.");
        config.IPVersion = version->second;
    }
    if (auto epsv = reader.Read("server/epsv")) {
        static const std::pair<const char*, TIdFtpEpsvMode> modes[] = {
            {"off", epsvOff}, {"auto", epsvAuto}, {"on", epsvOn}};
        const auto* mode = std::find_if(std::begin(modes), std::end(modes),
                                        [&](const auto& AMode) { return epsv->Value == AMode.first; });
        if (mode == std::end(modes)) InvalidValue(*epsv, "Valores de epsv: off, auto, on.");
        config.Epsv = mode->second;
    }
    // An empty fingerprint or ca_file is no setting.
    if (auto pin = reader.Read("server/fingerprint"); pin && !pin->Value.empty()) {
        config.TlsTrust.Fingerprint = NormalizeTlsFingerprint(pin->Value);
        // An empty result marks a text that is no fingerprint. It must stop here, because an empty
        // pin means no pin and a typing mistake would silently turn the pinning off.
        if (config.TlsTrust.Fingerprint.empty())
            InvalidValue(*pin, "A impressão digital são os 64 dígitos hexadecimais do SHA-256 do certificado, "
                               "com ou sem dois-pontos, precedidos ou não de sha256:.");
    }
    if (auto caFile = reader.Read("server/ca_file"); caFile && !caFile->Value.empty()) {
        // Tried at load so that the message can name the setting; this shows only that the file
        // can be read, not that it holds certificates.
        if (access(caFile->Value.c_str(), R_OK) != 0)
            InvalidValue(*caFile, "O ca_file é um arquivo PEM de certificados que pode ser lido.");
        config.TlsTrust.CAFile = caFile->Value;
    }
    // An empty socks is no proxy.
    if (auto socks = reader.Read("proxy/socks"); socks && !socks->Value.empty()) ReadSocksProxy(*socks, config);
    const std::optional<TSource> socksPassword = reader.Read("proxy/socks_password");
    // Kept even when no proxy is set; SocksPasswordWanted is what relates the password to the
    // SOCKS version and user.
    if (socksPassword) config.SocksPassword = socksPassword->Value;
    if (ASocksPasswordGiven) *ASocksPasswordGiven = socksPassword.has_value();
    ReadPassive(reader);  // the window reads it at start; a wrong value is refused here too
    if (auto dir = reader.Read("publish/local_dir")) config.PublishLocalDir = dir->Value;
    // The list replaces the default one, it does not add to it: exclude=*.log alone no longer
    // leaves out .git/, and an empty value excludes nothing.
    if (auto exclude = reader.Read("publish/exclude")) config.PublishExclude = ReadPatterns(*exclude);
    if (auto protect = reader.Read("publish/protect")) config.PublishProtect = ReadPatterns(*protect);
    if (auto temp = reader.Read("publish/temp_names")) {
        if (temp->Value != "on" && temp->Value != "off") InvalidValue(*temp, "Valores de temp_names: on, off.");
        config.PublishTempNames = temp->Value == "on";
    }
    if (auto modes = reader.Read("publish/chmod")) {
        std::string bad;
        // No result means that one item was wrong, and bad then holds that item for the message;
        // the whole setting is refused, not just the item.
        const std::optional<std::vector<TPublishModeRule>> rules = ParsePublishModes(modes->Value, bad);
        if (!rules)
            InvalidValue(*modes, "O item \"" + bad + "\" não é PADRÃO=MODO: os itens de chmod vão separados por "
                                 "vírgulas, cada um com o modo em octal de 000 a 777, como *.php=640, cgi-bin/*=755.");
        config.PublishModes = *rules;
    }
    if (auto atEnd = reader.Read("publish/rename_at_end")) {
        if (atEnd->Value != "true" && atEnd->Value != "false")
            InvalidValue(*atEnd, "Valores de rename_at_end: true, false.");
        config.PublishRenameAtEnd = atEnd->Value == "true";
    }
    if (auto pin = reader.Read("sftp/host_key"); pin && !pin->Value.empty()) {
        config.HostKey = NormalizeSshFingerprint(pin->Value);
        // As with the certificate's pin, an empty result is refused so that a mistyped key is not
        // taken for no pin.
        if (config.HostKey.empty())
            InvalidValue(*pin, "A chave do servidor é a impressão digital SHA256 que ssh-keygen -lf mostra, como "
                               "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s.");
    }
    if (auto keyFile = reader.Read("sftp/key_file"); keyFile && !keyFile->Value.empty()) {
        if (access(keyFile->Value.c_str(), R_OK) != 0)
            InvalidValue(*keyFile, "O key_file é o arquivo da chave privada SSH, que deve poder ser lido.");
        config.KeyFile = keyFile->Value;
    }
    config.UserKnownHosts = UserKnownHostsPath(AEnvironment);
    config.OwnKnownHosts = OwnKnownHostsPath(AEnvironment);
    config.AgentSocket = AEnvironment("SSH_AUTH_SOCK").value_or("");
    // Checked at the end, so an invalid value is reported before a missing one, and
    // EConfigurationIncomplete means that everything that was given has passed. A missing password
    // is no error here; APasswordGiven reports it.
    if (config.FtpServerHost.empty()) MissingValue(path, "host");
    if (config.FtpUserName.empty()) MissingValue(path, "user");
    return config;
}

}  // namespace morva

// The configuration: the INI file (read by Qt's settings reader), its place, environment
// overrides, defaults, the refusal of a password file that others can read, and the
// messages for missing and invalid values.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "app/keyring.h"

namespace morva {
namespace {

// A temporary directory holding the configuration file, removed with the object.
class TConfigDir {
public:
    TConfigDir() {
        char dir[] = "/tmp/morva-config-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        FDir = dir;
    }
    ~TConfigDir() {
        std::remove(File().c_str());
        rmdir(FDir.c_str());
    }
    TConfigDir(const TConfigDir&) = delete;
    TConfigDir& operator=(const TConfigDir&) = delete;

    std::string File() const { return FDir + "/morva-ftp.conf"; }
    void Write(const std::string& AContent, mode_t AMode = 0600) const {
        std::ofstream(File()) << AContent;
        chmod(File().c_str(), AMode);
    }

private:
    std::string FDir;
};

TEnvironment Environment(std::map<std::string, std::string> AValues) {
    return [values = std::move(AValues)](const std::string& AName) -> std::optional<std::string> {
        const auto found = values.find(AName);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

const char* const FullFile =
    "[server]\n"
    "host=ftp.example.com\n"
    "user=account\n"
    "password=\"p4ss,w;rd\"\n"
    "port=2121\n"
    "remote_dir=/www\n"
    "tls=required\n"
    "fingerprint=sha256:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\n"
    "ca_file=/dev/null\n"
    "ip=6\n"
    "epsv=auto\n"
    "timeout=0\n"
    "[proxy]\n"
    "type=site\n"
    "[upload]\n"
    "verify=off\n"
    "resume=off\n"
    "connections=10\n"
    "retries=0\n"
    "[publish]\n"
    "local_dir=/home/ana/site\n"
    "exclude=\"*.bak, cache/\"\n"
    "protect=\".well-known/, /uploads/**, !uploads/tmp/\"\n"
    "temp_names=off\n"
    "rename_at_end=false\n";

TEST(Configuration, FilePlace) {
    EXPECT_EQ(ConfigurationFilePath(Environment({{"HOME", "/home/ana"}})), "/home/ana/.config/morva-ftp/morva-ftp.conf");
    EXPECT_EQ(ConfigurationFilePath(Environment({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}})),
              "/cfg/morva-ftp/morva-ftp.conf");
    EXPECT_EQ(ConfigurationFilePath(
                  Environment({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}, {"MORVA_FTP_CONFIG", "/etc/m.conf"}})),
              "/etc/m.conf");
    EXPECT_EQ(StateFolderPath(Environment({{"HOME", "/home/ana"}})), "/home/ana/.local/state/morva-ftp");
    EXPECT_EQ(StateFolderPath(Environment({{"HOME", "/home/ana"}, {"XDG_STATE_HOME", "/st"}})), "/st/morva-ftp");
    EXPECT_EQ(StateFolderPath(Environment({})), "");
}

TEST(Configuration, ValuesFromTheFileAndTheEnvironment) {
    TConfigDir dir;
    dir.Write(FullFile);
    const std::map<std::string, std::string> file = {{"MORVA_FTP_CONFIG", dir.File()}};

    TFtpConfiguration config = LoadFtpConfiguration(Environment(file));
    EXPECT_EQ(config.FtpServerHost, "ftp.example.com");
    EXPECT_EQ(config.FtpUserName, "account");
    EXPECT_EQ(config.FtpPassword, "p4ss,w;rd");
    EXPECT_EQ(config.Port, 2121);
    EXPECT_EQ(config.RemoteDir, "/www");
    EXPECT_EQ(config.ProxyType, fpcmSite);
    EXPECT_FALSE(config.VerifySize);
    EXPECT_FALSE(config.Resume);
    EXPECT_EQ(config.Connections, 10);
    EXPECT_EQ(config.Retries, 0);
    EXPECT_EQ(config.Tls, tlsRequired);
    EXPECT_EQ(config.TlsTrust.Fingerprint, "sha256:0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
    EXPECT_EQ(config.TlsTrust.CAFile, "/dev/null");
    EXPECT_EQ(config.IPVersion, ipV6);
    EXPECT_EQ(config.Epsv, epsvAuto);
    EXPECT_EQ(config.Timeout, 0);
    EXPECT_EQ(config.PublishLocalDir, "/home/ana/site");
    EXPECT_EQ(config.PublishExclude, (std::vector<std::string>{"*.bak", "cache/"}));
    EXPECT_EQ(config.PublishProtect, (std::vector<std::string>{".well-known/", "/uploads/**", "!uploads/tmp/"}));
    EXPECT_FALSE(config.PublishTempNames);
    EXPECT_FALSE(config.PublishRenameAtEnd);

    std::map<std::string, std::string> overridden = file;
    overridden.insert({{"MORVA_FTP_HOST", "other.example"},
                       {"MORVA_FTP_PORT", "21"},
                       {"MORVA_FTP_USER", "u2"},
                       {"MORVA_FTP_PASSWORD", "p2"},
                       {"MORVA_FTP_REMOTE_DIR", "/"},
                       {"MORVA_FTP_PROXY_TYPE", "transparent"},
                       {"MORVA_FTP_VERIFY", "size"},
                       {"MORVA_FTP_RESUME", "auto"},
                       {"MORVA_FTP_CONNECTIONS", " 1 "},
                       {"MORVA_FTP_RETRIES", "7"},
                       {"MORVA_FTP_TLS", "auto"},
                       {"MORVA_FTP_FINGERPRINT", "sha256:" + std::string(64, 'F')},
                       {"MORVA_FTP_CA_FILE", MORVA_SOURCE_DIR "/README.md"},
                       {"MORVA_FTP_IP", "4"},
                       {"MORVA_FTP_EPSV", "on"},
                       {"MORVA_FTP_TIMEOUT", " 86400 "},
                       {"MORVA_FTP_PUBLISH_DIR", "/srv/www"},
                       {"MORVA_FTP_PUBLISH_EXCLUDE", "*.log,.git/"},
                       {"MORVA_FTP_PUBLISH_PROTECT", " arquivo\\ , ,uploads/"},
                       {"MORVA_FTP_PUBLISH_TEMP_NAMES", "on"},
                       {"MORVA_FTP_PUBLISH_RENAME_AT_END", "true"}});
    config = LoadFtpConfiguration(Environment(overridden));
    EXPECT_EQ(config.FtpServerHost, "other.example");
    EXPECT_EQ(config.FtpUserName, "u2");
    EXPECT_EQ(config.FtpPassword, "p2");
    EXPECT_EQ(config.Port, 21);
    EXPECT_EQ(config.RemoteDir, "/");
    EXPECT_EQ(config.ProxyType, fpcmTransparent);
    EXPECT_TRUE(config.VerifySize);
    EXPECT_FALSE(config.VerifyHash);
    EXPECT_TRUE(config.Resume);
    EXPECT_EQ(config.Connections, 1);
    EXPECT_EQ(config.Retries, 7);
    EXPECT_EQ(config.Tls, tlsAuto);
    EXPECT_EQ(config.TlsTrust.Fingerprint, "sha256:" + std::string(64, 'f'));
    EXPECT_EQ(config.TlsTrust.CAFile, MORVA_SOURCE_DIR "/README.md");
    EXPECT_EQ(config.IPVersion, ipV4);
    EXPECT_EQ(config.Epsv, epsvOn);
    EXPECT_EQ(config.Timeout, 86400);
    EXPECT_EQ(config.PublishLocalDir, "/srv/www");
    EXPECT_EQ(config.PublishExclude, (std::vector<std::string>{"*.log", ".git/"}));
    // an escaped trailing space is the name's own
    EXPECT_EQ(config.PublishProtect, (std::vector<std::string>{"arquivo\\ ", "uploads/"}));
    EXPECT_TRUE(config.PublishTempNames);
    EXPECT_TRUE(config.PublishRenameAtEnd);
}

TEST(Configuration, DefaultsAndAnUnquotedListValue) {
    TConfigDir dir;
    dir.Write("[server]\nhost=h\nuser=u\npassword=a,b\n");
    const TFtpConfiguration config = LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}}));
    EXPECT_EQ(config.Port, 21);
    EXPECT_EQ(config.RemoteDir, "/httpdocs");
    EXPECT_EQ(config.ProxyType, fpcmUserSite);
    EXPECT_TRUE(config.VerifySize);
    EXPECT_TRUE(config.Resume);
    EXPECT_EQ(config.Connections, 2);
    EXPECT_EQ(config.Retries, 3);
    EXPECT_EQ(config.Tls, tlsOff);
    EXPECT_EQ(config.TlsTrust.Fingerprint, "");
    EXPECT_EQ(config.TlsTrust.CAFile, "");
    EXPECT_EQ(config.IPVersion, ipAny);
    EXPECT_EQ(config.Epsv, epsvOff);
    EXPECT_EQ(config.Timeout, 30);
    EXPECT_EQ(config.FtpPassword, "a,b");
    EXPECT_EQ(config.PublishLocalDir, "");
    EXPECT_EQ(config.PublishExclude, DefaultPublishExclusions());
    EXPECT_TRUE(config.PublishProtect.empty());
    EXPECT_TRUE(config.PublishTempNames);
    EXPECT_TRUE(config.PublishRenameAtEnd);
}

TEST(Configuration, VerifyModes) {
    struct Case {
        std::string Value;
        bool Size;
        bool Hash;
    };
    for (const Case& c : std::vector<Case>{{"size", true, false}, {"off", false, false}, {"hash", true, true}}) {
        const TFtpConfiguration config = LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"},
                                                                           {"MORVA_FTP_HOST", "h"},
                                                                           {"MORVA_FTP_USER", "u"},
                                                                           {"MORVA_FTP_VERIFY", c.Value}}));
        EXPECT_EQ(config.VerifySize, c.Size) << c.Value;
        EXPECT_EQ(config.VerifyHash, c.Hash) << c.Value;
    }
}

// Written unquoted, as the README shows it: Qt reads the commas as a list.
TEST(Configuration, PublishModesFromTheFileAndTheEnvironment) {
    TConfigDir dir;
    dir.Write("[server]\nhost=h\nuser=u\n[publish]\nchmod=*.php=640, cgi-bin/*=755\n");
    EXPECT_EQ(LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}})).PublishModes,
              (std::vector<TPublishModeRule>{{"*.php", 0640}, {"cgi-bin/*", 0755}}));
    EXPECT_EQ(LoadFtpConfiguration(
                  Environment({{"MORVA_FTP_CONFIG", dir.File()}, {"MORVA_FTP_PUBLISH_CHMOD", "/index.html=0604"}}))
                  .PublishModes,
              (std::vector<TPublishModeRule>{{"/index.html", 0604}}));
    EXPECT_TRUE(LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"}, {"MORVA_FTP_HOST", "h"},
                                                  {"MORVA_FTP_USER", "u"}}))
                    .PublishModes.empty());
}

TEST(Configuration, EnvironmentAloneWithoutAFile) {
    const TFtpConfiguration config = LoadFtpConfiguration(Environment(
        {{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"}, {"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}}));
    EXPECT_EQ(config.FtpServerHost, "h");
    EXPECT_EQ(config.FtpPassword, "");
}

TEST(Configuration, ProxyTypeNames) {
    const std::vector<std::pair<std::string, std::optional<TIdFtpProxyType>>> names = {
        {"none", fpcmNone},         {"user-site", fpcmUserSite}, {"site", fpcmSite},    {"open", fpcmOpen},
        {"user-pass", fpcmUserPass}, {"transparent", fpcmTransparent}, {"http", std::nullopt}, {"Site", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [name, type] : names) EXPECT_EQ(ProxyTypeByName(name), type) << name;
}

// Every refusal names what is wrong and how to fix it, and never shows the password.
TEST(Configuration, RefusalsExplainThemselves) {
    struct Case {
        const char* Name;
        std::string File;  // empty: no file
        mode_t Mode;
        std::map<std::string, std::string> Environment;
        std::vector<std::string> MessageParts;  // "@" stands for the file's path
    };
    const std::vector<Case> cases = {
        {"password file readable by others", FullFile, 0644, {}, {"@", "chmod 600 @", "outros usuários"}},
        {"password file readable by the group", FullFile, 0640, {}, {"chmod 600 @"}},
        {"no file, no host", "", 0600, {{"MORVA_FTP_USER", "u"}}, {"falta host", "Crie o arquivo @", "[server]", "host=", "user=", "password="}},
        {"no user", "[server]\nhost=h\n", 0644, {}, {"falta user", "Crie o arquivo @", "chmod 600 @"}},
        {"port not a number", "[server]\nhost=h\nuser=u\nport=ftp\n", 0600, {},
         {"Valor inválido em @, chave port da seção [server]: \"ftp\""}},
        {"port out of range", "[server]\nhost=h\nuser=u\nport=70000\n", 0600, {}, {"port", "\"70000\""}},
        {"port from the environment", "[server]\nhost=h\nuser=u\n", 0600, {{"MORVA_FTP_PORT", "0"}},
         {"Valor inválido na variável de ambiente MORVA_FTP_PORT: \"0\""}},
        {"timeout not a whole number", "[server]\nhost=h\nuser=u\ntimeout=1.5\n", 0600, {},
         {"Valor inválido em @, chave timeout da seção [server]: \"1.5\"", "0 a 86400"}},
        {"timeout below 0", "[server]\nhost=h\nuser=u\ntimeout=-1\n", 0600, {}, {"timeout", "\"-1\""}},
        {"timeout beyond a day", "[server]\nhost=h\nuser=u\n", 0600, {{"MORVA_FTP_TIMEOUT", "86401"}},
         {"Valor inválido na variável de ambiente MORVA_FTP_TIMEOUT: \"86401\"", "0: sem limite"}},
        {"timeout with a unit", "[server]\nhost=h\nuser=u\ntimeout=30s\n", 0600, {}, {"timeout", "\"30s\""}},
        {"passive neither true nor false", "[server]\nhost=h\nuser=u\npassive=yes\n", 0600, {},
         {"Valor inválido em @, chave passive da seção [server]: \"yes\"", "false, true"}},
        {"rename_at_end neither true nor false", "[server]\nhost=h\nuser=u\n[publish]\nrename_at_end=on\n", 0600, {},
         {"Valor inválido em @, chave rename_at_end da seção [publish]: \"on\"", "true, false"}},
        {"rename_at_end from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_PUBLISH_RENAME_AT_END", "True"}},
         {"Valor inválido na variável de ambiente MORVA_FTP_PUBLISH_RENAME_AT_END: \"True\""}},
        {"unknown proxy type", "[server]\nhost=h\nuser=u\n[proxy]\ntype=socks\n", 0600, {}, {"@", "type", "[proxy]", "\"socks\"", "user-site"}},
        {"proxy type from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_PROXY_TYPE", "x"}}, {"MORVA_FTP_PROXY_TYPE", "\"x\""}},
        {"unknown verify mode", "[server]\nhost=h\nuser=u\n[upload]\nverify=md5\n", 0600, {},
         {"@", "verify", "[upload]", "\"md5\"", "size, off"}},
        {"verify mode from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_VERIFY", "Size"}}, {"MORVA_FTP_VERIFY", "\"Size\""}},
        {"unknown resume mode", "[server]\nhost=h\nuser=u\n[upload]\nresume=yes\n", 0600, {},
         {"@", "resume", "[upload]", "\"yes\"", "auto, off"}},
        {"retries not a number", "[server]\nhost=h\nuser=u\n[upload]\nretries=many\n", 0600, {},
         {"Valor inválido em @, chave retries da seção [upload]: \"many\"", "0 a 100"}},
        {"retries below zero", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_RETRIES", "-1"}},
         {"Valor inválido na variável de ambiente MORVA_FTP_RETRIES: \"-1\""}},
        {"retries above the bound", "[server]\nhost=h\nuser=u\n[upload]\nretries=101\n", 0600, {}, {"retries", "\"101\""}},
        {"resume mode from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_RESUME", "Auto"}}, {"MORVA_FTP_RESUME", "\"Auto\""}},
        {"unknown tls mode", "[server]\nhost=h\nuser=u\ntls=on\n", 0600, {}, {"@", "tls", "[server]", "\"on\"", "off, auto, required"}},
        {"tls mode from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_TLS", "yes"}}, {"MORVA_FTP_TLS", "\"yes\""}},
        {"unknown ip version", "[server]\nhost=h\nuser=u\nip=ipv6\n", 0600, {}, {"@", "ip", "[server]", "\"ipv6\"", "any, 4, 6"}},
        {"ip version from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_IP", "5"}}, {"MORVA_FTP_IP", "\"5\""}},
        {"unknown epsv mode", "[server]\nhost=h\nuser=u\nepsv=yes\n", 0600, {}, {"@", "epsv", "[server]", "\"yes\"", "off, auto, on"}},
        {"epsv mode from the environment", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_EPSV", "Auto"}}, {"MORVA_FTP_EPSV", "\"Auto\""}},
        {"fingerprint of another algorithm", "[server]\nhost=h\nuser=u\nfingerprint=md5:" + std::string(64, 'a') + "\n", 0600, {},
         {"@", "fingerprint", "sha256:", "64"}},
        {"fingerprint one digit short", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_FINGERPRINT", "sha256:" + std::string(63, 'a')}},
         {"MORVA_FTP_FINGERPRINT"}},
        {"fingerprint with a stray colon", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_FINGERPRINT", "sha256:a:" + std::string(63, 'a')}},
         {"MORVA_FTP_FINGERPRINT"}},
        {"fingerprint with a letter that is no digit", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_FINGERPRINT", "sha256:" + std::string(63, 'a') + "g"}},
         {"MORVA_FTP_FINGERPRINT"}},
        {"socks without a scheme", "[server]\nhost=h\nuser=u\n[proxy]\nsocks=proxy.example:1080\n", 0600, {},
         {"@", "socks", "[proxy]", "\"proxy.example:1080\"", "socks5://", "1080"}},
        {"socks of an unknown scheme", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_SOCKS", "http://proxy:8080"}},
         {"MORVA_FTP_SOCKS", "\"http://proxy:8080\""}},
        {"socks port out of range", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_SOCKS", "socks5://proxy:65536"}},
         {"MORVA_FTP_SOCKS", "\"socks5://proxy:65536\""}},
        {"socks port not a number", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_SOCKS", "socks5://proxy:+80"}},
         {"MORVA_FTP_SOCKS", "\"socks5://proxy:+80\""}},
        {"socks without a host", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_SOCKS", "socks5://:1080"}},
         {"MORVA_FTP_SOCKS", "\"socks5://:1080\""}},
        {"socks with a path", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_SOCKS", "socks5://proxy/x"}},
         {"MORVA_FTP_SOCKS"}},
        // A password written into the address is refused without being repeated.
        {"socks password in the address", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_SOCKS", "socks5://ana:p4ss@proxy"}},
         {"MORVA_FTP_SOCKS", "socks_password"}},
        {"chmod entry without a mode", "[server]\nhost=h\nuser=u\n[publish]\nchmod=*.php=640, *.cgi\n", 0600, {},
         {"Valor inválido em @, chave chmod da seção [publish]", "O item \"*.cgi\" não é PADRÃO=MODO", "000 a 777"}},
        {"chmod with a set-id bit", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_PUBLISH_CHMOD", "*.cgi=4755"}},
         {"Valor inválido na variável de ambiente MORVA_FTP_PUBLISH_CHMOD: \"*.cgi=4755\"", "\"*.cgi=4755\""}},
        {"ca_file that does not exist", "[server]\nhost=h\nuser=u\nca_file=/nonexistent/ca.pem\n", 0600, {},
         {"@", "ca_file", "\"/nonexistent/ca.pem\"", "PEM"}},
        // A pattern that would match nothing protects or excludes nothing: refused.
        {"protection ending in a lone backslash", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_PUBLISH_PROTECT", ".well-known/, uploads\\"}},
         {"MORVA_FTP_PUBLISH_PROTECT", "\".well-known/, uploads\\\"", "barra invertida sozinha"}},
        {"exclusion ending in a lone backslash", "", 0600,
         {{"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"}, {"MORVA_FTP_PUBLISH_EXCLUDE", "*.bak\\,x"}},
         {"MORVA_FTP_PUBLISH_EXCLUDE", "\\\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TConfigDir dir;
        if (!c.File.empty()) dir.Write(c.File, c.Mode);
        std::map<std::string, std::string> environment = c.Environment;
        environment["MORVA_FTP_CONFIG"] = dir.File();
        environment["MORVA_FTP_PASSWORD"] = "p4ss,w;rd";
        try {
            LoadFtpConfiguration(Environment(environment));
            ADD_FAILURE() << "accepted";
        } catch (const EConfigurationError& error) {
            const std::string message = error.Message();
            for (std::string part : c.MessageParts) {
                if (const std::size_t at = part.find('@'); at != std::string::npos) part.replace(at, 1, dir.File());
                EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
            }
            EXPECT_EQ(message.find("p4ss"), std::string::npos) << message;
        }
    }
}

// The server as people paste it: spaces around it, ftp:// before it, :port after it (which
// wins over the port key); what cannot be an FTP server is refused with what to write.
TEST(Configuration, ServerHost) {
    struct Case {
        std::string Value;
        std::optional<std::string> PortSetting;
        std::string Host;  // empty: refused
        int Port;
        std::string MessagePart;  // of the refusal
    };
    const std::string what = "Escreva o nome ou o endereço do servidor, como ftp.exemplo.com.br";
    const std::vector<Case> cases = {
        {"ftp.example.com", std::nullopt, "ftp.example.com", 21, ""},
        {" 127.0.0.1 \t", std::nullopt, "127.0.0.1", 21, ""},
        {"ftp://127.0.0.1", std::nullopt, "127.0.0.1", 21, ""},
        {"FTP://ftp.example.com/", std::nullopt, "ftp.example.com", 21, ""},
        {"127.0.0.1:52121", std::nullopt, "127.0.0.1", 52121, ""},
        {"127.0.0.1:52121", "2121", "127.0.0.1", 52121, ""},
        {"ftp.example.com", "2121", "ftp.example.com", 2121, ""},
        {" ftp://ftp.example.com:2121/ ", std::nullopt, "ftp.example.com", 2121, ""},
        {"::1", std::nullopt, "::1", 21, ""},
        {"[::1]:2121", std::nullopt, "::1", 2121, ""},
        {"ftp://[2001:db8::1]", std::nullopt, "2001:db8::1", 21, ""},
        {"sftp://ftp.example.com", std::nullopt, "", 0, "Um servidor sftp:// fala SFTP"},
        {"SFTP://ftp.example.com:22", std::nullopt, "", 0, "sem sftp://"},
        {"http://ftp.example.com", std::nullopt, "", 0, what},
        {"ftps://ftp.example.com", std::nullopt, "", 0, what},
        {"ftp://ftp.example.com/httpdocs", std::nullopt, "", 0, what},
        {"ftp://ana@ftp.example.com", std::nullopt, "", 0, what},
        {"ftp.example.com:", std::nullopt, "", 0, what},
        {"ftp.example.com:0", std::nullopt, "", 0, what},
        {"ftp.example.com:65536", std::nullopt, "", 0, what},
        {"ftp.example.com:21a", std::nullopt, "", 0, what},
        {"ftp.example.com:+21", std::nullopt, "", 0, what},
        {"ftp example.com", std::nullopt, "", 0, what},
        {"[::1", std::nullopt, "", 0, what},
        {"[::1]2121", std::nullopt, "", 0, what},
        {"ftp://", std::nullopt, "", 0, what},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.Value + "\"");
        std::map<std::string, std::string> variables = {
            {"MORVA_FTP_CONFIG", "/nonexistent/x.conf"}, {"MORVA_FTP_HOST", c.Value}, {"MORVA_FTP_USER", "u"},
            {"MORVA_FTP_PASSWORD", "p"}};
        if (c.PortSetting) variables["MORVA_FTP_PORT"] = *c.PortSetting;
        try {
            const TFtpConfiguration config = LoadFtpConfiguration(Environment(variables));
            EXPECT_EQ(config.FtpServerHost, c.Host);
            EXPECT_EQ(config.Port, c.Port);
        } catch (const EConfigurationError& error) {
            EXPECT_TRUE(c.Host.empty()) << error.Message();
            EXPECT_NE(error.Message().find("na variável de ambiente MORVA_FTP_HOST: \"" + c.Value + "\""),
                      std::string::npos) << error.Message();
            EXPECT_NE(error.Message().find(c.MessagePart), std::string::npos) << error.Message();
        }
    }

    // The file's value is read alike; only spaces are no host.
    TConfigDir dir;
    dir.Write("[server]\nhost=ftp://127.0.0.1:52121\nport=21\nuser=u\n");
    const TFtpConfiguration config = LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}}));
    EXPECT_EQ(config.FtpServerHost, "127.0.0.1");
    EXPECT_EQ(config.Port, 52121);
    dir.Write("[server]\nhost=sftp://h\nuser=u\n");
    EXPECT_THROW(LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}})), EConfigurationError);
    EXPECT_THROW(LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"},
                                                   {"MORVA_FTP_HOST", "  "}, {"MORVA_FTP_USER", "u"}})),
                 EConfigurationIncomplete);
}

// Which SOCKS password is left to the keyring (or to a question): a SOCKS 5 user's, when
// neither the environment (even empty) nor the file gives one. SOCKS 4 sends no password.
TEST(Configuration, SocksPasswordLeftToTheKeyring) {
    TConfigDir dir;
    struct Case {
        const char* Name;
        std::string File;
        std::map<std::string, std::string> Variables;
        bool Given;
        bool Wanted;
    };
    const std::string server = "[server]\nhost=h\nuser=u\npassword=p\n[proxy]\n";
    const std::vector<Case> cases = {
        {"nowhere", server + "socks=socks5://ana@proxy\n", {}, false, true},
        {"in the file", server + "socks=socks5://ana@proxy\nsocks_password=s\n", {}, true, false},
        {"empty in the environment", server + "socks=socks5://ana@proxy\n", {{"MORVA_FTP_SOCKS_PASSWORD", ""}}, true,
         false},
        {"no user", server + "socks=socks5://proxy\n", {}, false, false},
        {"SOCKS 4 user id", server + "socks=socks4://ana@proxy\n", {}, false, false},
        {"no proxy", server, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        dir.Write(c.File);
        std::map<std::string, std::string> variables = c.Variables;
        variables["MORVA_FTP_CONFIG"] = dir.File();
        bool given = !c.Given;
        const TFtpConfiguration config = LoadFtpConfiguration(Environment(variables), nullptr, &given);
        EXPECT_EQ(given, c.Given);
        EXPECT_EQ(SocksPasswordWanted(config, given), c.Wanted);
    }
    // The keyring's key shows the proxy as its address does, and never meets an account's key.
    EXPECT_EQ(TKeyring::SocksKey("ana", "proxy.example", 1080), "socks5://ana@proxy.example:1080");
    EXPECT_EQ(TKeyring::SocksKey("ana", "::1", 1082), "socks5://ana@[::1]:1082");
    EXPECT_NE(TKeyring::SocksKey("ana", "proxy", 1080), TKeyring::Key("ana", "proxy", 1080));
}

// The SOCKS proxy: its address as a URL, its password apart, each overridable.
TEST(Configuration, SocksProxy) {
    struct Case {
        std::string Value;
        TSocksVersion Version;
        std::string User;
        std::string Host;
        int Port;
    };
    const Case cases[] = {
        {"socks5://proxy.example", svSocks5, "", "proxy.example", 1080},
        {"socks5://ana@proxy.example:1081", svSocks5, "ana", "proxy.example", 1081},
        {"SOCKS4://10.0.0.1:9050", svSocks4, "", "10.0.0.1", 9050},
        {"socks4a://ana.maria@proxy.example", svSocks4A, "ana.maria", "proxy.example", 1080},
        {"socks5://ana@b@[::1]:1082", svSocks5, "ana@b", "::1", 1082},
        {"socks5://[::1]", svSocks5, "", "::1", 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        const TFtpConfiguration config = LoadFtpConfiguration(
            Environment({{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"}, {"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"},
                         {"MORVA_FTP_SOCKS", c.Value}, {"MORVA_FTP_SOCKS_PASSWORD", "pw"}}));
        EXPECT_EQ(config.SocksVersion, c.Version);
        EXPECT_EQ(config.SocksUserName, c.User);
        EXPECT_EQ(config.SocksHost, c.Host);
        EXPECT_EQ(config.SocksPort, c.Port);
        EXPECT_EQ(config.SocksPassword, "pw");
    }

    TConfigDir dir;
    dir.Write("[server]\nhost=h\nuser=u\n[proxy]\nsocks=socks5://ana@127.0.0.1:1080\nsocks_password=\"s,3\"\n");
    TFtpConfiguration config = LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}}));
    EXPECT_EQ(config.SocksVersion, svSocks5);
    EXPECT_EQ(config.SocksHost, "127.0.0.1");
    EXPECT_EQ(config.SocksPassword, "s,3");
    // Empty is no proxy; without the setting there is none either.
    config = LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}, {"MORVA_FTP_SOCKS", ""}}));
    EXPECT_EQ(config.SocksVersion, svNoSocks);
    dir.Write("[server]\nhost=h\nuser=u\n");
    EXPECT_EQ(LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}})).SocksVersion, svNoSocks);

    // The SOCKS password in a file makes it a file to protect, as the FTP password does.
    dir.Write("[server]\nhost=h\nuser=u\n[proxy]\nsocks_password=secret\n", 0644);
    EXPECT_THROW(LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}})), EConfigurationError);
}

// The passive setting gives the box's state at start; the environment wins over the file.
TEST(Configuration, PassiveSetting) {
    TConfigDir dir;
    EXPECT_FALSE(PassiveSetting(Environment({{"MORVA_FTP_CONFIG", dir.File()}})));  // no file
    dir.Write("[server]\npassive=true\n");
    EXPECT_TRUE(PassiveSetting(Environment({{"MORVA_FTP_CONFIG", dir.File()}})));
    EXPECT_FALSE(PassiveSetting(Environment({{"MORVA_FTP_CONFIG", dir.File()}, {"MORVA_FTP_PASSIVE", "false"}})));
    dir.Write("[server]\nhost=h\n");
    EXPECT_TRUE(PassiveSetting(Environment({{"MORVA_FTP_CONFIG", dir.File()}, {"MORVA_FTP_PASSIVE", "true"}})));
}

// Where the password comes from: an empty one given is given; none at all is left to the
// keyring, and a file without a password is no configuration error.
TEST(Configuration, PasswordGivenOrLeftToTheKeyring) {
    TConfigDir dir;
    struct Case {
        const char* Name;
        std::string File;
        std::map<std::string, std::string> Environment;
        bool Given;
        std::string Password;
    };
    const std::vector<Case> cases = {
        {"none anywhere", "[server]\nhost=h\nuser=u\n", {}, false, ""},
        {"empty in the file", "[server]\nhost=h\nuser=u\npassword=\n", {}, true, ""},
        {"in the file", "[server]\nhost=h\nuser=u\npassword=f\n", {}, true, "f"},
        {"environment over the file", "[server]\nhost=h\nuser=u\npassword=f\n", {{"MORVA_FTP_PASSWORD", "e"}}, true, "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        dir.Write(c.File);
        std::map<std::string, std::string> environment = c.Environment;
        environment["MORVA_FTP_CONFIG"] = dir.File();
        bool given = !c.Given;
        const TFtpConfiguration config = LoadFtpConfiguration(Environment(environment), &given);
        EXPECT_EQ(given, c.Given);
        EXPECT_EQ(config.FtpPassword, c.Password);
    }
}

// A pin as openssl prints it, or bare, is taken.
TEST(Configuration, FingerprintAsOpensslPrintsIt) {
    const std::string digits = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
    for (const std::string& pin : {digits, "sha256 Fingerprint=" + digits, std::string("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9")}) {
        const TFtpConfiguration config = LoadFtpConfiguration(
            Environment({{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"}, {"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"},
                         {"MORVA_FTP_FINGERPRINT", pin}}));
        EXPECT_EQ(config.TlsTrust.Fingerprint, "sha256:0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9") << pin;
    }
}

// protocol=sftp: port 22 unless one is given, sftp:// in the host, the pinned key as
// ssh-keygen prints it, the key file, the known_hosts files and the agent from the environment.
TEST(Configuration, SftpSettings) {
    const std::string digits = "uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
    struct TCase {
        const char* Name;
        std::map<std::string, std::string> Variables;
        std::string Host;
        int Port;
        std::string HostKey;
        std::string Refusal;  // in the error's text; empty: read
    };
    const TCase cases[] = {
        {"ftp by default", {}, "h", 21, "", ""},
        {"sftp on 22", {{"MORVA_FTP_PROTOCOL", "sftp"}}, "h", 22, "", ""},
        {"sftp on its port", {{"MORVA_FTP_PROTOCOL", "sftp"}, {"MORVA_FTP_PORT", "2222"}}, "h", 2222, "", ""},
        {"sftp:// with sftp", {{"MORVA_FTP_PROTOCOL", "sftp"}, {"MORVA_FTP_HOST", "sftp://s.example.com:2200"}},
         "s.example.com", 2200, "", ""},
        {"sftp:// with ftp", {{"MORVA_FTP_HOST", "sftp://s.example.com"}}, "", 0, "", "protocol=sftp"},
        {"another protocol", {{"MORVA_FTP_PROTOCOL", "ssh"}}, "", 0, "", "Valores de protocol: ftp, sftp."},
        {"pinned key", {{"MORVA_FTP_PROTOCOL", "sftp"}, {"MORVA_FTP_HOST_KEY", "sha256:" + digits}}, "h", 22,
         "SHA256:" + digits, ""},
        {"pinned key not a fingerprint", {{"MORVA_FTP_HOST_KEY", "SHA256:abc"}}, "", 0, "", "ssh-keygen -lf"},
        {"key file missing", {{"MORVA_FTP_KEY_FILE", "/nonexistent/id_ed25519"}}, "", 0, "", "key_file"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::map<std::string, std::string> variables = {{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"},
                                                        {"MORVA_FTP_HOST", "h"},
                                                        {"MORVA_FTP_USER", "u"},
                                                        {"HOME", "/home/ana"},
                                                        {"SSH_AUTH_SOCK", "/run/agent.sock"}};
        for (const auto& [name, value] : c.Variables) variables[name] = value;
        if (!c.Refusal.empty()) {
            try {
                LoadFtpConfiguration(Environment(variables));
                ADD_FAILURE() << "read";
            } catch (const EConfigurationError& error) {
                EXPECT_NE(error.Message().find(c.Refusal), std::string::npos) << error.Message();
            }
            continue;
        }
        const TFtpConfiguration config = LoadFtpConfiguration(Environment(variables));
        EXPECT_EQ(config.FtpServerHost, c.Host);
        EXPECT_EQ(config.Port, c.Port);
        EXPECT_EQ(config.HostKey, c.HostKey);
        EXPECT_EQ(config.UserKnownHosts, "/home/ana/.ssh/known_hosts");
        EXPECT_EQ(config.OwnKnownHosts, "/home/ana/.config/morva-ftp/known_hosts");
        EXPECT_EQ(config.AgentSocket, "/run/agent.sock");
    }
    // The program's known_hosts follows XDG_CONFIG_HOME; no agent without SSH_AUTH_SOCK.
    const TFtpConfiguration config = LoadFtpConfiguration(
        Environment({{"MORVA_FTP_CONFIG", "/nonexistent/x.conf"}, {"MORVA_FTP_HOST", "h"}, {"MORVA_FTP_USER", "u"},
                     {"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}, {"MORVA_FTP_KEY_FILE", "/dev/null"}}));
    EXPECT_EQ(config.OwnKnownHosts, "/cfg/morva-ftp/known_hosts");
    EXPECT_EQ(config.KeyFile, "/dev/null");
    EXPECT_EQ(config.AgentSocket, "");
}

// A file without a password may be readable by others.
TEST(Configuration, FileWithoutPasswordMayBeReadable) {
    TConfigDir dir;
    dir.Write("[server]\nhost=h\nuser=u\n", 0644);
    const TFtpConfiguration config =
        LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}, {"MORVA_FTP_PASSWORD", "x"}}));
    EXPECT_EQ(config.FtpPassword, "x");
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

// The installed example is a configuration the program reads as it stands.
// What makes a session opened with one configuration differ from another: what it connects
// to, logs in with and works in, and nothing else.
TEST(Configuration, SessionSettingsDiffer) {
    struct Case {
        const char* Name;
        void (*Change)(TFtpConfiguration&);
        bool Differs;
    };
    const Case cases[] = {
        {"host", [](TFtpConfiguration& C) { C.FtpServerHost = "outro.exemplo"; }, true},
        {"port", [](TFtpConfiguration& C) { C.Port = 2121; }, true},
        {"user", [](TFtpConfiguration& C) { C.FtpUserName = "outra"; }, true},
        {"password", [](TFtpConfiguration& C) { C.FtpPassword = "nova"; }, true},
        {"remote folder", [](TFtpConfiguration& C) { C.RemoteDir = "/www"; }, true},
        {"TLS", [](TFtpConfiguration& C) { C.Tls = tlsRequired; }, true},
        {"authorities", [](TFtpConfiguration& C) { C.TlsTrust.CAFile = "/etc/ca.pem"; }, true},
        {"FTP proxy's login", [](TFtpConfiguration& C) { C.ProxyType = fpcmSite; }, true},
        {"SOCKS version", [](TFtpConfiguration& C) { C.SocksVersion = svSocks4; }, true},
        {"SOCKS host", [](TFtpConfiguration& C) { C.SocksHost = "proxy2"; }, true},
        {"SOCKS port", [](TFtpConfiguration& C) { C.SocksPort = 1081; }, true},
        {"SOCKS user", [](TFtpConfiguration& C) { C.SocksUserName = "bia"; }, true},
        {"SOCKS password", [](TFtpConfiguration& C) { C.SocksPassword = "outra"; }, true},
        {"protocol", [](TFtpConfiguration& C) { C.Protocol = ptSftp; }, true},
        {"SSH server's key", [](TFtpConfiguration& C) { C.HostKey = "SHA256:" + std::string(43, 'a'); }, true},
        {"SSH key file", [](TFtpConfiguration& C) { C.KeyFile = "/home/u/.ssh/id_ed25519"; }, true},
        {"SSH key's passphrase", [](TFtpConfiguration& C) { C.KeyPassphrase = "frase"; }, true},
        {"nothing", [](TFtpConfiguration&) {}, false},
        // The pin "Confiar sempre" saves for the certificate the open session took.
        {"fingerprint", [](TFtpConfiguration& C) { C.TlsTrust.Fingerprint = "sha256:" + std::string(64, 'a'); }, false},
        {"verification", [](TFtpConfiguration& C) { C.VerifySize = false; }, false},
        {"resume", [](TFtpConfiguration& C) { C.Resume = false; }, false},
        {"connections", [](TFtpConfiguration& C) { C.Connections = 4; }, false},
        {"time-out", [](TFtpConfiguration& C) { C.Timeout = 5; }, false},
        {"retries", [](TFtpConfiguration& C) { C.Retries = 0; }, false},
        {"publishing", [](TFtpConfiguration& C) { C.PublishLocalDir = "/home/u/site"; }, false},
    };
    TFtpConfiguration open;
    open.FtpServerHost = "ftp.exemplo";
    open.FtpUserName = "conta";
    open.FtpPassword = "senha";
    open.SocksVersion = svSocks5;
    open.SocksHost = "proxy";
    open.SocksUserName = "ana";
    open.SocksPassword = "s";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFtpConfiguration now = open;
        c.Change(now);
        EXPECT_EQ(SessionSettingsDiffer(open, now), c.Differs);
        EXPECT_EQ(SessionSettingsDiffer(now, open), c.Differs);
    }
}

TEST(ConfigurationExample, ReadsAsDocumented) {
    std::ifstream in(MORVA_SOURCE_DIR "/data/morva-ftp.conf.example");
    ASSERT_TRUE(in);
    const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TConfigDir dir;
    dir.Write(example);
    const TFtpConfiguration config = LoadFtpConfiguration(Environment({{"MORVA_FTP_CONFIG", dir.File()}}));
    EXPECT_EQ(config.FtpServerHost, "ftp.example.com");
    EXPECT_EQ(config.FtpUserName, "account");
    EXPECT_EQ(config.FtpPassword, "change-me");
    EXPECT_EQ(config.Port, 21);
    EXPECT_EQ(config.RemoteDir, "/httpdocs");
    EXPECT_EQ(config.ProxyType, fpcmUserSite);
    EXPECT_TRUE(config.VerifySize);
    EXPECT_EQ(config.Retries, 3);
    EXPECT_EQ(config.Tls, tlsOff);
    EXPECT_EQ(config.TlsTrust.Fingerprint, "");
    EXPECT_EQ(config.TlsTrust.CAFile, "");
    EXPECT_EQ(config.SocksVersion, svNoSocks);
    EXPECT_EQ(config.IPVersion, ipAny);
    EXPECT_EQ(config.Epsv, epsvOff);
    EXPECT_EQ(config.Timeout, 30);
}

// The watch's hidden timings: a number within its bounds, else the default.
TEST(Configuration, WatchTimings) {
    struct TCase {
        const char* Value;  // nullptr: unset
        int Settle;
        int Retry;
    };
    const TCase cases[] = {
        {nullptr, 500, 30000}, {"100", 100, 100},  {"10", 10, 10},        {"9", 500, 30000},
        {"60000", 60000, 60000}, {"60001", 500, 60001}, {"3600001", 500, 30000}, {"", 500, 30000},
        {"-5", 500, 30000},    {"1e3", 500, 30000}, {"99999999999", 500, 30000},
    };
    for (const TCase& item : cases) {
        SCOPED_TRACE(item.Value ? item.Value : "unset");
        std::map<std::string, std::string> values;
        if (item.Value) {
            values["MORVA_FTP_WATCH_SETTLE_MS"] = item.Value;
            values["MORVA_FTP_WATCH_RETRY_MS"] = item.Value;
        }
        EXPECT_EQ(WatchSettleMs(Environment(values)), item.Settle);
        EXPECT_EQ(WatchRetryMs(Environment(values)), item.Retry);
    }
}

}  // namespace
}  // namespace morva

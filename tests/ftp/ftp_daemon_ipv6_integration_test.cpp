// The FTP client against the real FTP daemon over IPv6 (listening on ::1 only) and with the
// newer commands over IPv4: uploads in both modes with EPSV and EPRT, EPSV chosen from the
// daemon's features, a name with "ç" stored as UTF-8, and a family the server lacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "ftp/daemon_client.h"
#include "ftp/ftp_client.h"
#include "net/observe/intercept.h"
#include "net/socket/io_handler.h"

namespace morva::test {
namespace {

// A daemon on AHost with a client that records the control dialogue.
class DaemonSession {
public:
    DaemonSession(const std::string& AHost, bool APassive, TIdFtpEpsvMode AEpsv = epsvOff)
        : Daemon({}, "/tmp", AHost) {
        PointAtDaemon(*Ftp, Daemon, APassive);
        Ftp->SetEpsvMode(AEpsv);
        Log->SetReplaceCRLF(false);
        Log->SetActive(true);
        Log->OnSent = [this](TComponent*, const std::string&, const std::string& AData) { Sent += AData; };
        Log->OnReceived = [this](TComponent*, const std::string&, const std::string& AData) { Dialogue += AData; };
        Ftp->SetIntercept(Log.get());
    }
    void Open() {
        Ftp->OpenFtpSession(true, 10000);
        Ftp->ChangeRemoteDir("/httpdocs");
    }
    // The commands sent whose line starts with APrefix.
    int CountSent(const std::string& APrefix) const {
        int count = 0;
        for (std::size_t at = 0; (at = Sent.find(APrefix, at)) != std::string::npos; at += APrefix.size())
            if (at == 0 || Sent[at - 1] == '\n') ++count;
        return count;
    }

    TFtpDaemon Daemon;
    std::unique_ptr<TIdLogEvent> Log{TComponent::Create<TIdLogEvent>(nullptr)};
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::string Sent;      // every command line, in order
    std::string Dialogue;  // the daemon's replies, for failure messages
};

TEST(FtpDaemonIPv6, UploadsInBothModesArriveByteIdenticalWithEpsvAndEprt) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        DaemonSession session("::1", passive);
        session.Open();
        auto* handler = dynamic_cast<TIdIOHandlerSocket*>(session.Ftp->IOHandler());
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->SocketHandle()->RemoteIP(), "::1");
        for (std::size_t size : {std::size_t{0}, std::size_t{4097}, std::size_t{1024 * 1024 + 1}}) {
            SCOPED_TRACE(size);
            const std::string content = Payload(size, static_cast<std::uint32_t>(size) + 7);
            TTempFile local(content);
            const std::string name = "six" + std::to_string(size) + ".bin";
            session.Ftp->UploadFile(local.Path(), name);
            const std::optional<std::string> stored = session.Daemon.FileOnServer("/httpdocs/" + name);
            ASSERT_TRUE(stored.has_value()) << session.Dialogue;
            EXPECT_TRUE(*stored == content);
        }
        EXPECT_EQ(session.CountSent(passive ? "EPSV\r\n" : "EPRT |2|::1|"), 3) << session.Sent;
        EXPECT_EQ(session.CountSent("PASV"), 0);
        EXPECT_EQ(session.CountSent("PORT"), 0);
        EXPECT_EQ(session.CountSent("FEAT"), 0);
    }
}

TEST(FtpDaemonIPv6, EpsvAutoOnIPv4UsesEpsvWhenTheDaemonListsIt) {
    DaemonSession session("127.0.0.1", true, epsvAuto);
    session.Open();
    ASSERT_TRUE(session.Ftp->Features().Epsv) << session.Dialogue;
    TTempFile local(Payload(70000, 3));
    for (const char* name : {"one.bin", "two.bin"}) session.Ftp->UploadFile(local.Path(), name);
    EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/two.bin"), std::optional<std::string>(Payload(70000, 3)));
    EXPECT_EQ(session.CountSent("EPSV\r\n"), 2) << session.Sent;
    EXPECT_EQ(session.CountSent("PASV"), 0);
    EXPECT_EQ(session.CountSent("FEAT"), 1);
}

// A name with "ç" reaches the daemon's disk as its UTF-8 bytes, after FEAT (which lists UTF8)
// and OPTS UTF8 ON.
TEST(FtpDaemonIPv6, ANameWithCedillaIsStoredAsUtf8) {
    const std::string name = "relat\xc3\xb3rio-a\xc3\xa7\xc3\xa3o.txt";  // "relatório-ação.txt"
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        DaemonSession session(host, true);
        session.Open();
        TTempFile local("conteúdo");
        session.Ftp->UploadFile(local.Path(), name);
        EXPECT_EQ(session.Daemon.FileOnServer("/httpdocs/" + name), std::optional<std::string>("conteúdo"))
            << session.Dialogue;
        EXPECT_EQ(session.CountSent("FEAT"), 1);
        EXPECT_TRUE(session.Ftp->Features().Utf8);
        EXPECT_EQ(session.CountSent("OPTS UTF8 ON"), 1) << session.Sent;
        EXPECT_LT(session.Sent.find("OPTS UTF8 ON"), session.Sent.find("STOR "));
        EXPECT_NE(session.Sent.find("STOR " + name + "\r\n"), std::string::npos);
    }
}

// A family the server's address lacks fails before any connect, saying so.
TEST(FtpDaemonIPv6, AnAddressOfTheOtherFamilyFailsClearly) {
    struct Case {
        std::string Host;
        TIdIPVersion Version;
        std::string Text;
    };
    const Case cases[] = {
        {"127.0.0.1", ipV6, "Socket Error # 11004\r\nNo IPv6 address for host 127.0.0.1."},
        {"::1", ipV4, "Socket Error # 11004\r\nNo IPv4 address for host ::1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        DaemonSession session(c.Host, true);
        session.Ftp->SetIPVersion(c.Version);
        try {
            session.Open();
            ADD_FAILURE() << "connected";
        } catch (const EIdSocketError& error) {
            EXPECT_EQ(error.SocketErrorCode(), 11004);
            EXPECT_EQ(std::string(error.what()), c.Text);
        }
        EXPECT_FALSE(session.Ftp->IsConnectionOpen());
        EXPECT_EQ(session.Sent, "");
    }
}

}  // namespace
}  // namespace morva::test

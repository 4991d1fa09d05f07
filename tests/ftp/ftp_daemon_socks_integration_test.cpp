// The FTP client through real SOCKS proxies (danted, microsocks, ssh -D) to the real FTP
// daemon: uploads in both modes with SOCKS 4, 4A and 5, with and without a login; refusals
// by the proxy before any FTP command; a proxy without BIND in active mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/socks_proxy.h"
#include "fixtures/temp_file.h"
#include "fixtures/tls_certificate.h"
#include "ftp/daemon_client.h"
#include "ftp/ftp_client.h"
#include "ftp/simple_server.h"
#include "net/observe/intercept.h"

namespace morva::test {
namespace {

// The result goes into trace and skip messages. The switch has no default, and the empty string
// after it covers a value that is none of the three enumerators.
const char* KindName(TSocksProxyKind AKind) {
    switch (AKind) {
        case spDante: return "danted";
        case spMicrosocks: return "microsocks";
        case spSshTunnel: return "ssh -D";
    }
    return "";
}

// A client of the daemon through the proxy that records its status texts and every byte of
// its control connection.
class SocksClient {
public:
    SocksClient(const TFtpDaemon& ADaemon, const TSocksProxy& AProxy, TSocksVersion AVersion, bool APassive,
                const std::string& APassword = std::string(), const std::string& AHost = "127.0.0.1") {
        PointAtDaemon(*Ftp, ADaemon, APassive);
        Ftp->SetHost(AHost);
        TIdSocksInfo& socks = Ftp->SocksInfo();
        socks.SetVersion(AVersion);
        socks.SetHost("127.0.0.1");
        socks.SetPort(AProxy.Port());
        // An empty password leaves the login settings untouched. That is how a case without a
        // login is made, and also the case that offers none to a proxy that wants one.
        if (!APassword.empty()) {
            socks.SetUsername(TSocksProxy::LoginUser);
            socks.SetPassword(APassword);
            socks.SetAuthentication(saUsernamePassword);
        }
        // Status texts and received control data go into the same Log in order of arrival, so a
        // test can check what came first. The callbacks hold this; the class can be neither copied
        // nor moved, so the pointer stays valid.
        Ftp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Log.push_back(AText); };
        Intercept->SetActive(true);
        Intercept->OnSent = [this](TComponent*, const std::string&, const std::string& AData) { Sent += AData; };
        Intercept->OnReceived = [this](TComponent*, const std::string&, const std::string& AData) {
            Log.push_back(AData);
        };
        Ftp->SetIntercept(Intercept.get());
    }
    // Sent and Log are destroyed before Ftp. The intercept, whose callbacks append to them, is
    // therefore detached before any member goes.
    ~SocksClient() { Ftp->SetIntercept(nullptr); }

    // Errors pass to the caller: the refusal test depends on the exception from OpenFtpSession.
    // The directory change makes a plain upload name match the /httpdocs/ path that the tests read
    // back on the server.
    void Open() {
        Ftp->OpenFtpSession(true, 10000);
        Ftp->ChangeRemoteDir("/httpdocs");
    }
    // Each match adds true as 1. An entry counts once and only when the text stands at its start;
    // one connection through the proxy gives one such entry.
    int SocksLines() const {
        int count = 0;
        for (const std::string& line : Log) count += line.starts_with("Connecting via ");
        return count;
    }

    // Declared before Ftp and so destroyed after it, because Ftp is given a raw pointer to this
    // object.
    std::unique_ptr<TIdLogEvent> Intercept{TComponent::Create<TIdLogEvent>(nullptr)};
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::string> Log;
    std::string Sent;  // everything written on the control connection
};

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in the test body,
// before the fixtures it protects. The caller's semicolon ends the statement.
#define SKIP_UNLESS_AVAILABLE(kind, login)                                         \
    if (const std::string why = TSocksProxy::Unavailable(kind, login); !why.empty()) \
    GTEST_SKIP() << KindName(kind) << ": " << why

// One daemon and one local file serve all rows, while each row gets its own proxy and client. A
// row whose proxy is unavailable is noted and passed over.
TEST(FtpDaemonSocks, UploadsArriveByteIdenticalThroughEveryVersionAndMode) {
    struct Case {
        TSocksProxyKind Kind;
        bool Login;
        TSocksVersion Version;
        bool Passive;
        std::string Host;  // the FTP server as the client names it
    };
    // The active rows all use danted, as the other two proxies cannot take the BIND request that
    // active mode needs. Logins appear with SOCKS 5 alone, since SOCKS 4 has no password. A SOCKS
    // 4 request carries just an IPv4 address, so localhost must be resolved before it is sent.
    const Case cases[] = {
        {spDante, false, svSocks4, false, "127.0.0.1"},  {spDante, false, svSocks4, true, "localhost"},
        {spDante, false, svSocks5, false, "localhost"},  {spDante, false, svSocks5, true, "localhost"},
        {spDante, true, svSocks5, false, "127.0.0.1"},   {spDante, true, svSocks5, true, "localhost"},
        {spMicrosocks, true, svSocks5, true, "localhost"}, {spMicrosocks, false, svSocks5, true, "127.0.0.1"},
        {spSshTunnel, false, svSocks4A, true, "localhost"}, {spSshTunnel, false, svSocks5, true, "localhost"},
    };
    TFtpDaemon daemon;
    // 307207 bytes: 300 full blocks of 1024 and a last one of 7, so a lost or padded tail would
    // show.
    const std::string content = Payload(300 * 1024 + 7);
    TTempFile local(content);
    int number = 0;
    std::string unavailable;
    for (const Case& c : cases) {
        // The number goes up before the availability check, so a name belongs to its row: the
        // third row writes socks3.bin even if an earlier one was left out.
        const std::string name = "socks" + std::to_string(++number) + ".bin";
        SCOPED_TRACE(std::string(KindName(c.Kind)) + (c.Login ? " with login" : "") + ", version " +
                     std::to_string(c.Version) + (c.Passive ? ", passive" : ", active") + ", " + c.Host);
        if (const std::string why = TSocksProxy::Unavailable(c.Kind, c.Login); !why.empty()) {
            unavailable += std::string(KindName(c.Kind)) + ": " + why + "\n";
            continue;
        }
        TSocksProxy proxy(c.Kind, c.Login);
        SocksClient client(daemon, proxy, c.Version, c.Passive, c.Login ? TSocksProxy::LoginPassword : "", c.Host);
        ::testing::internal::CaptureStderr();
        // An exception must not leave the loop here, because the stderr capture has to be ended
        // below before the next row starts another. ADD_FAILURE records the error and lets the
        // code run on.
        try {
            client.Open();
            client.Ftp->UploadFile(local.Path(), name);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << "\n" << proxy.Output();
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const std::optional<std::string> stored = daemon.FileOnServer("/httpdocs/" + name);
        // Fatal, because the next line dereferences the optional. That line compares inside
        // EXPECT_TRUE so that a mismatch prints a size and not 300 KB of data.
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(*stored == content) << stored->size() << " bytes stored";
        // One line for the control connection, one for the data connection.
        EXPECT_EQ(client.SocksLines(), 2);
        // The proxy must be announced before any other status or server reply. The address in the
        // text is the proxy's, not c.Host.
        EXPECT_EQ(client.Log.front(),
                  Format("Connecting via %s 127.0.0.1:%d.", c.Version == svSocks4    ? "SOCKS4"
                                                            : c.Version == svSocks4A ? "SOCKS4A"
                                                                                     : "SOCKS5",
                         proxy.Port()));
        if (c.Login) {
            for (const std::string& line : client.Log)
                EXPECT_EQ(line.find(TSocksProxy::LoginPassword), std::string::npos) << line;
            EXPECT_EQ(client.Sent.find(TSocksProxy::LoginPassword), std::string::npos);
            EXPECT_EQ(errors.find(TSocksProxy::LoginPassword), std::string::npos);
        }
    }
    // Skipping comes last so that the available rows have been checked by then. A failure recorded
    // in one of them still makes the test fail.
    if (!unavailable.empty()) GTEST_SKIP() << "cases left out:\n" << unavailable;
}

TEST(FtpDaemonSocks, AProxyThatRefusesGivesItsTextBeforeAnyFtpCommand) {
    SKIP_UNLESS_AVAILABLE(spDante, true);
    TFtpDaemon daemon;
    const int closedPort = [] {
        TSocksProxy probe(spMicrosocks);  // a port that was just in use and is free again
        return probe.Port();
    }();
    struct Case {
        const char* Name;
        bool Login;
        TSocksVersion Version;
        std::string Password;
        bool Blocked;  // the daemon's port is refused by the proxy's rule set
        bool Closed;   // nothing listens on the target port
        std::string Text;
    };
    // The first two rows differ in the password alone: a wrong one fails the login, an empty one
    // fails earlier, when the method is agreed. The two rule set rows block the same port, but
    // SOCKS 4 has no reply code for a rule, so its text is the general one.
    const Case cases[] = {
        {"wrong password", true, svSocks5, "not-the-password", false, false, RSSocksAuthError},
        {"no login offered to a proxy that wants one", true, svSocks5, "", false, false, RSSocksAuthMethodError},
        {"rule set, SOCKS 5", false, svSocks5, "", true, false, RSSocksServerPermissionError},
        {"rule set, SOCKS 4", false, svSocks4, "", true, false, RSSocksRequestFailed},
        {"target not listening", false, svSocks5, "", false, true, RSSocksServerConnectionRefusedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSocksProxy proxy(spDante, c.Login, c.Blocked ? daemon.Port() : 0);
        SocksClient client(daemon, proxy, c.Version, true, c.Password);
        // Has to come before Open. The proxy is still reached, and it is the proxy that reports
        // the refused target.
        if (c.Closed) client.Ftp->SetPort(closedPort);
        // Stays as it is if Open succeeds, and errors of another type get a prefix, so neither can
        // pass for the expected text.
        std::string text = "no error";
        try {
            client.Open();
        } catch (const EIdSocksError& error) {
            text = error.what();
        } catch (const std::exception& error) {
            text = std::string("other: ") + error.what();
        }
        EXPECT_EQ(text, c.Text);
        // The SOCKS greeting has already gone out by now, so this also requires that proxy
        // negotiation stays out of the recorded control bytes.
        EXPECT_EQ(client.Sent, "");
        EXPECT_FALSE(client.Ftp->IsConnectionOpen());
    }
}

TEST(FtpDaemonSocks, ActiveModeThroughAProxyWithoutBindAdvisesPassiveMode) {
    for (TSocksProxyKind kind : {spMicrosocks, spSshTunnel}) {
        SCOPED_TRACE(KindName(kind));
        if (const std::string why = TSocksProxy::Unavailable(kind); !why.empty()) GTEST_SKIP() << why;
        TFtpDaemon daemon;
        TSocksProxy proxy(kind);
        SocksClient client(daemon, proxy, svSocks5, false);
        // Outside the try block on purpose: the control connection needs no BIND and must succeed
        // through these proxies. Only the upload may fail.
        client.Open();
        TTempFile local("some bytes");
        std::string text = "no error";
        try {
            client.Ftp->UploadFile(local.Path(), "never.bin");
        } catch (const EIdSocksRequestFailed& error) {
            text = error.what();
        }
        // The part in brackets is left unchecked; the start and end of the text are fixed.
        EXPECT_TRUE(text.starts_with("The SOCKS proxy did not take the active-mode data connection (")) << text;
        EXPECT_TRUE(text.ends_with("). Use passive mode.")) << text;
        // Nothing was announced to the server.
        EXPECT_EQ(client.Sent.find("PORT"), std::string::npos);
        // PORT would carry the address from the proxy's BIND reply. Without that reply there is
        // nothing to announce, and no STOR may follow.
        EXPECT_EQ(client.Sent.find("STOR"), std::string::npos);
    }
}

// TLS runs end to end through the tunnel, on the control and on every data connection.
TEST(FtpDaemonSocks, TlsSessionsThroughDantedInBothModes) {
    SKIP_UNLESS_AVAILABLE(spDante, false);
    TTlsCertificate certificate;
    TFtpDaemon daemon(certificate.DaemonOptions(3));  // data connections without TLS refused
    TSocksProxy proxy(spDante);
    const std::string content = Payload(100 * 1024 + 1);
    TTempFile local(content);
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        SocksClient client(daemon, proxy, svSocks5, passive);
        client.Ftp->SetTlsMode(tlsRequired);
        // The pin lets the client accept the test's self-signed certificate. It must be set before
        // Open, where the handshake takes place.
        client.Ftp->SetTlsTrust({"sha256:" + certificate.Fingerprint(), ""});
        client.Open();
        ASSERT_TRUE(client.Ftp->TlsInUse());
        const std::string name = passive ? "tls-passive.bin" : "tls-active.bin";
        client.Ftp->UploadFile(local.Path(), name);
        // A missing file gives an empty optional, which compares unequal to the content, so no
        // separate check is needed.
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == content);
        EXPECT_EQ(client.SocksLines(), 2);
    }
}

// Connects from AFromIP (a loopback address) to 127.0.0.1:APort; -1 when refused.
int ConnectFrom(const char* AFromIP, int APort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, AFromIP, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(APort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The listener takes the client's part in active mode and ConnectFrom the server's, without an FTP
// daemon. OpenListener must come first, as the port to connect to is known only after the proxy
// has answered BIND; AwaitPeer then gets the proxy's report on who connected.
TEST(FtpDaemonSocks, AnActiveModePeerThroughDantedIsTheServerOrRefused) {
    SKIP_UNLESS_AVAILABLE(spDante, false);
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        TSocksProxy proxy(spDante);
        TIdSocksInfo socks(nullptr);
        socks.SetVersion(svSocks5);
        socks.SetHost("127.0.0.1");
        socks.SetPort(proxy.Port());
        TIdSimpleServer listener(nullptr);
        listener.SetSocks(socks, "127.0.0.1", 21);
        listener.SetAllowedPeerIP("127.0.0.1");
        listener.SetAcceptTimeout(10000);
        listener.OpenListener();
        EXPECT_EQ(listener.ListenIP(), "127.0.0.1");
        const int peer = ConnectFrom(from, listener.ListenPort());
        // Expected for both addresses: danted accepts the stranger's TCP connection too, and the
        // refusal shows only in AwaitPeer.
        ASSERT_GE(peer, 0);
        std::string error = "no error";
        try {
            EXPECT_TRUE(listener.AwaitPeer());
        } catch (const EIdSocksError& e) {
            error = e.what();
        }
        // danted itself lets only the address of the BIND request through and refuses a
        // stranger in its report (our own check of the report: simple_server_socks_test).
        EXPECT_EQ(error, std::string(from) == "127.0.0.1" ? "no error" : RSSocksServerPermissionError);
        // The peer stays open until AwaitPeer has returned, so a result cannot come from an early
        // hang-up.
        close(peer);
    }
}

}  // namespace
}  // namespace morva::test

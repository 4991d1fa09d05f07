// The window through a SOCKS proxy (danted) to the real FTP daemon: uploads with the proxy's
// password in both modes, a line in the log for each connection through the proxy, the
// password nowhere to be seen; a wrong password; the window's FTP proxy reached through SOCKS.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "app/window_peer.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/scripted_ftp_peer.h"
#include "fixtures/socks_proxy.h"

namespace morva::test {
namespace {

using TVariables = std::map<std::string, std::optional<std::string>>;

TVariables ThroughSocks(TVariables AAccount, const TSocksProxy& AProxy, bool ALogin, const std::string& APassword) {
    AAccount["MORVA_FTP_SOCKS"] = std::string("socks5://") + (ALogin ? std::string(TSocksProxy::LoginUser) + "@" : "") +
                                  "127.0.0.1:" + std::to_string(AProxy.Port());
    AAccount["MORVA_FTP_SOCKS_PASSWORD"] = ALogin ? std::optional<std::string>(APassword) : std::nullopt;
    return AAccount;
}

TEST(WindowSocks, UploadsThroughASocks5ProxyWithAPasswordInBothModes) {
    if (const std::string why = TSocksProxy::Unavailable(spDante, true); !why.empty()) GTEST_SKIP() << why;
    TFtpDaemon daemon;
    TSocksProxy proxy(spDante, true);
    // Needs the proxy's port, so the proxy comes first. Declared outside the loop, it outlives the
    // window of each pass.
    TEnvironmentOverride environment(ThroughSocks(DaemonAccount(daemon), proxy, true, TSocksProxy::LoginPassword));
    const std::string line = "Conectando via SOCKS5 127.0.0.1:" + std::to_string(proxy.Port());
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string name = passive ? "pelo proxy passivo.bin" : "pelo proxy ativo.bin";
        // 204803 bytes, an odd size, so a transfer in blocks of any even size ends with a partial
        // one.
        const std::string content = Payload(200 * 1024 + 3, passive ? 7 : 8);
        TLocalFile file(name, content);
        ::testing::internal::CaptureStderr();
        {
            TWindowRun run;
            run.Window->ChkBxConexaoPassiva->setChecked(passive);
            run.Upload(file.Path());
            EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
            // A file missing on the server compares unequal too. Comparing inside EXPECT_TRUE
            // keeps 200 KB of content out of a failure message.
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == content);
            // The control connection and the upload's data connection.
            EXPECT_EQ(run.LogCount(line), 2);
            // The port's two numbers after the last comma change from run to run, so only the
            // address is checked.
            EXPECT_TRUE(run.LogHasPrefix(passive ? "->> PASV" : "->> PORT 127,0,0,1,"));
            for (const std::string& entry : run.LogEntries())
                EXPECT_EQ(entry.find(TSocksProxy::LoginPassword), std::string::npos) << entry;
        }
        // Read after the inner block has destroyed the window, so that what it writes while
        // closing is searched as well. The capture must also end here because the next pass starts
        // a new one.
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors.find(TSocksProxy::LoginPassword), std::string::npos);
    }
}

TEST(WindowSocks, AWrongProxyPasswordFailsTheConnectionBeforeAnyFtpCommand) {
    if (const std::string why = TSocksProxy::Unavailable(spDante, true); !why.empty()) GTEST_SKIP() << why;
    TFtpDaemon daemon;
    TSocksProxy proxy(spDante, true);
    // The FTP account is the daemon's own; the proxy's password is the only wrong value.
    TEnvironmentOverride environment(ThroughSocks(DaemonAccount(daemon), proxy, true, "not-the-password"));
    TWindowRun run;
    run.Upload(std::nullopt);
    EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
    // The line is logged although the login fails, and a count of 1 also rules out a second
    // attempt.
    EXPECT_EQ(run.LogCount("Conectando via SOCKS5 127.0.0.1:" + std::to_string(proxy.Port())), 1);
    EXPECT_FALSE(run.LogHasPrefix("->> "));
    EXPECT_TRUE(run.DialogTitles.empty());
}

// SOCKS carries the connection to the FTP proxy of "Utiliza Proxy", which gets its login.
TEST(WindowSocks, TheWindowsFtpProxyIsReachedThroughSocks) {
    if (const std::string why = TSocksProxy::Unavailable(spDante); !why.empty()) GTEST_SKIP() << why;
    TSocksProxy proxy(spDante);
    const std::vector<std::string> login = {"USER proxyuser", "PASS proxypass", "USER morvauser@ftp.destino.example",
                                            "PASS secret"};
    Peer ftpProxy(Session(login));
    TEnvironmentOverride environment(
        ThroughSocks(Account("ftp.destino.example", 21, std::nullopt), proxy, false, std::string()));
    TWindowRun run;
    run.Window->ChkBxProxy->setChecked(true);
    run.Window->EdtServProxy->setText("127.0.0.1");
    run.Window->EdtPorta->setText(QString::number(ftpProxy.Port()));
    run.Window->EdtUserName->setText("proxyuser");
    run.Window->EdtSenha->setText("proxypass");
    run.Upload(std::nullopt);
    EXPECT_TRUE(run.Boxes.empty()) << (run.Boxes.empty() ? "" : run.Boxes.front());
    EXPECT_EQ(ftpProxy.Commands(), SessionCommands(login));
    for (const std::string& failure : ftpProxy.Failures()) ADD_FAILURE() << failure;
    // With no file to send there is no data connection: the control connection alone gives the
    // line.
    EXPECT_EQ(run.LogCount("Conectando via SOCKS5 127.0.0.1:" + std::to_string(proxy.Port())), 1);
}

// In active mode the proxy waits for a server that has said 150 but never connects:
// "Abortar" ends the wait at once, as without a proxy.
TEST(WindowSocks, AbortEndsTheProxysWaitForTheServer) {
    if (const std::string why = TSocksProxy::Unavailable(spDante); !why.empty()) GTEST_SKIP() << why;
    TSocksProxy proxy(spDante);
    Steps script = Session({"USER morvauser", "PASS secret"});
    // After the 150 the script expects ABOR and opens no data connection, so only the abort can
    // move the session on.
    script.insert(script.end(), {Peer::Expect("PORT 127,0,0,1,"), Peer::Reply("200 PORT ok"),
                                 Peer::Expect("STOR wait.bin"), Peer::Reply("150 Opening data connection"),
                                 Peer::Expect("ABOR"), Peer::Reply("426 Transfer aborted"),
                                 Peer::Reply("226 ABOR ok")});
    Peer peer(script);
    TEnvironmentOverride environment(ThroughSocks(Account("127.0.0.1", peer.Port(), std::nullopt), proxy, false, ""));
    TWindowRun run;
    TLocalFile file("wait.bin", Payload(100000));
    std::chrono::steady_clock::time_point clicked;
    // Registered before Upload, which starts the transfer it watches. Returning false means not
    // ready yet; the click comes once the newest log entry is the 150.
    WhenReady(run.Window.get(), [&] {
        const QListWidget& log = *run.Window->DebugListBox;
        // The count is tested first because an empty list has no last item to read.
        if (log.count() == 0 || !log.item(log.count() - 1)->text().startsWith("<<- 150")) return false;
        clicked = std::chrono::steady_clock::now();
        run.Window->AbortButton->click();
        return true;
    });
    run.Upload(file.Path());
    // Had the click never happened, clicked would still hold the clock's epoch and the difference
    // would normally be far over two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(2));
    EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("wait.bin")});
    // One line for the control connection and one for the data connection, logged even though the
    // server never connects to it.
    EXPECT_EQ(run.LogCount("Conectando via SOCKS5 127.0.0.1:" + std::to_string(proxy.Port())), 2);
    ExpectScriptDone(peer);
}

}  // namespace
}  // namespace morva::test

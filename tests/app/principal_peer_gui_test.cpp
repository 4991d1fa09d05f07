// The window against a scripted FTP peer, where the server's side must do what a real
// daemon does not: the proxy fields and proxy login forms reaching the server, an
// active-mode server that never opens the data connection, a server that never greets, a
// server that ends the session while it sits idle.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/window_fixture.h"
#include "app/window_peer.h"
#include "fixtures/scripted_ftp_peer.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

const char* const TargetHost = "ftp.destino.example";

// With "Utiliza Proxy" ticked the session goes to the typed proxy host and port and logs
// in the form of the configured proxy type; unticked (or type none) it goes to the server.
TEST(WindowProxy, FieldsAndLoginFormReachTheServer) {
    struct Case {
        const char* Name;
        bool Ticked;
        std::optional<std::string> Type;  // none: the default
        std::vector<std::string> Login;
    };
    const std::vector<Case> cases = {
        {"user-site (default)", true, std::nullopt,
         {"USER proxyuser", "PASS proxypass", "USER morvauser@ftp.destino.example", "PASS secret"}},
        {"user-site", true, "user-site",
         {"USER proxyuser", "PASS proxypass", "USER morvauser@ftp.destino.example", "PASS secret"}},
        {"site", true, "site",
         {"USER proxyuser", "PASS proxypass", "SITE ftp.destino.example", "USER morvauser", "PASS secret"}},
        {"open", true, "open",
         {"USER proxyuser", "PASS proxypass", "OPEN ftp.destino.example", "USER morvauser", "PASS secret"}},
        {"user-pass", true, "user-pass", {"USER morvauser@proxyuser@ftp.destino.example", "PASS secret@proxypass"}},
        {"transparent", true, "transparent", {"USER proxyuser", "PASS proxypass", "USER morvauser", "PASS secret"}},
        {"none, ticked: direct", true, "none", {"USER morvauser", "PASS secret"}},
        {"unticked: direct", false, "user-site", {"USER morvauser", "PASS secret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Session(c.Login));
        const bool direct = c.Login.front() == "USER morvauser";
        TEnvironmentOverride environment(
            direct ? Account("127.0.0.1", peer.Port(), c.Type) : Account(TargetHost, 21, c.Type));
        TWindowRun run;
        run.Window->ChkBxProxy->setChecked(c.Ticked);
        run.Window->EdtServProxy->setText(direct ? "192.0.2.1" : "127.0.0.1");
        run.Window->EdtPorta->setText(QString::number(direct ? 1 : peer.Port()));
        run.Window->EdtUserName->setText("proxyuser");
        run.Window->EdtSenha->setText("proxypass");
        run.Upload(std::nullopt);

        EXPECT_TRUE(run.Boxes.empty()) << (run.Boxes.empty() ? "" : run.Boxes.front());
        EXPECT_EQ(peer.Commands(), SessionCommands(c.Login));
        for (const std::string& failure : peer.Failures()) ADD_FAILURE() << failure;
        EXPECT_EQ(run.DialogTitles.size(), 1u);
        if (c.Ticked) {
            const TIdFtpProxySettings& proxy = run.Window->IdFTPMorva->ProxySettings();
            EXPECT_EQ(proxy.Host(), direct ? "192.0.2.1" : "127.0.0.1");
            EXPECT_EQ(proxy.UserName(), "proxyuser");
            EXPECT_EQ(proxy.Password(), "proxypass");
        }
        for (const std::string& entry : run.LogEntries()) {
            EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
            EXPECT_EQ(entry.find("proxypass"), std::string::npos) << entry;
        }
    }
}

// A proxy port that is not a number: no connection at all, the fixed failure message.
TEST(WindowProxy, PortThatIsNoNumberFailsTheConnection) {
    for (const char* port : {"", "21a", "porta"}) {
        SCOPED_TRACE(std::string("port \"") + port + "\"");
        Peer peer({Peer::Reply("220 ready")}, 1000);
        TEnvironmentOverride environment(Account(TargetHost, 21, "user-site"));
        TWindowRun run;
        run.Window->ChkBxProxy->setChecked(true);
        run.Window->EdtServProxy->setText("127.0.0.1");
        run.Window->EdtPorta->setText(port);
        run.Upload("/etc/hostname");
        EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
        EXPECT_TRUE(run.Application.Terminated());
        EXPECT_EQ(peer.ControlConnections(), 0);
        EXPECT_TRUE(run.DialogTitles.empty());
    }
}

// In active mode the server has said 150 but never connects: "Abortar" is there and ends
// the wait at once.
TEST(WindowAbort, EndsTheWaitForTheServersDataConnection) {
    Steps script = Session({"USER morvauser", "PASS secret"});
    script.insert(script.end(), {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR wait.bin"),
                                 Peer::Reply("150 Opening data connection"), Peer::Expect("ABOR"),
                                 Peer::Reply("426 Transfer aborted"), Peer::Reply("226 ABOR ok")});
    Peer peer(script);
    TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
    TWindowRun run;
    TLocalFile file("wait.bin", Payload(100000));
    bool visible = false;
    std::chrono::steady_clock::time_point clicked;
    WhenReady(run.Window.get(), [&] {
        const QListWidget& log = *run.Window->DebugListBox;
        if (log.count() == 0 || !log.item(log.count() - 1)->text().startsWith("<<- 150")) return false;
        visible = run.Window->AbortButton->isVisible();
        clicked = std::chrono::steady_clock::now();
        run.Window->AbortButton->click();
        return true;
    });
    run.Upload(file.Path());
    EXPECT_TRUE(visible);
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(2));
    // The server said 150: it opened the file, which the abort leaves empty.
    EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("wait.bin")});
    EXPECT_FALSE(run.Window->AbortButton->isVisible());
    ExpectScriptDone(peer);
    EXPECT_TRUE(peer.DataReceived().empty());
}

// After a 226 the window asks the file's size: a server that holds fewer bytes than were
// sent gets an error box and never the success box; a server that cannot tell the size
// gets the success box and a log line; a local file that changed size while it was sent is
// an error of its own, and verify=off sends no SIZE at all.
TEST(WindowVerify, TheServersSizeDecidesTheSuccessBox) {
    const std::string name = "v.bin";
    const std::string sizeUnknown = "Não foi possível verificar o tamanho de \"v.bin\" no servidor.";
    struct Case {
        const char* Name;
        std::optional<std::string> Verify;
        std::optional<std::string> SizeReply;  // none: no SIZE expected
        int LocalChange;                       // bytes added (or removed) before the 226
        std::string Box;                       // "@" stands for the local path
        TMessageBoxIcon Icon;
        bool SizeUnknownLogged;
    };
    const std::string resend = "\nO arquivo deve ser enviado novamente.";
    const std::vector<Case> cases = {
        {"same size", std::nullopt, "213 1000", 0, SuccessBox, mbInformation, false},
        {"same size, verify=size", "size", "213 1000", 0, SuccessBox, mbInformation, false},
        {"smaller on the server", std::nullopt, "213 400", 0,
         "MORVA FTP: O servidor tem 400 de 1000 bytes de \"v.bin\"." + resend, mbError, false},
        {"larger on the server", std::nullopt, "213 1001", 0,
         "MORVA FTP: O servidor tem 1001 de 1000 bytes de \"v.bin\"." + resend, mbError, false},
        {"SIZE unknown", std::nullopt, "500 Unknown command", 0, SuccessBox, mbInformation, true},
        {"SIZE refused", std::nullopt, "550 Could not get file size", 0, SuccessBox, mbInformation, true},
        {"213 without a number", std::nullopt, "213 mil", 0, SuccessBox, mbInformation, true},
        {"verify=off", "off", std::nullopt, 0, SuccessBox, mbInformation, false},
        {"local file grew", std::nullopt, std::nullopt, 500,
         "MORVA FTP: O arquivo \"@\" mudou de tamanho durante o envio (1000 bytes no início, 1500 bytes no fim)." +
             resend,
         mbError, false},
        {"local file truncated", std::nullopt, std::nullopt, -600,
         "MORVA FTP: O arquivo \"@\" mudou de tamanho durante o envio (1000 bytes no início, 400 bytes no fim)." +
             resend,
         mbError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalFile file(name, Payload(1000));
        Steps script = Session({"USER morvauser", "PASS secret"});
        script.insert(script.end(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR v.bin"),
                                     Peer::AcceptData(), Peer::Reply("150 Go ahead"), Peer::ReadData()});
        if (c.LocalChange != 0)
            script.push_back(Peer::Do([&] { std::filesystem::resize_file(file.Path(), 1000 + c.LocalChange); }));
        script.push_back(Peer::Reply("226 Transfer complete."));
        if (c.SizeReply) script.insert(script.end(), {Peer::Expect("SIZE v.bin"), Peer::Reply(*c.SizeReply)});
        Peer peer(script, 2000);
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt, c.Verify));
        {
            TWindowRun run;
            run.Window->ChkBxConexaoPassiva->setChecked(true);
            run.Upload(file.Path());
            std::string box = c.Box;
            if (const std::size_t at = box.find('@'); at != std::string::npos) box.replace(at, 1, file.Path());
            EXPECT_EQ(run.Boxes, std::vector<std::string>{box});
            EXPECT_EQ(run.Icons, std::vector<TMessageBoxIcon>{c.Icon});
            EXPECT_EQ(run.LogCount(sizeUnknown), c.SizeUnknownLogged ? 1 : 0);
            EXPECT_EQ(run.LogHasPrefix("->> SIZE"), c.SizeReply.has_value());
        }
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.DataReceived(), Payload(1000));
        // Nothing after the script either: no SIZE where none was expected.
        EXPECT_EQ(peer.ControlReceived().find("SIZE") != std::string::npos, c.SizeReply.has_value());
    }
}

// Closing the window while the server has yet to greet ends the connect at once.
TEST(WindowClose, DuringTheConnectionEndsItQuickly) {
    Peer peer({Peer::Pause(8000)});
    TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
    TWindowRun run;
    std::chrono::steady_clock::time_point closedAt;
    WhenReady(run.Window.get(), [&] {
        if (peer.ControlConnections() == 0) return false;
        closedAt = std::chrono::steady_clock::now();
        run.Window->close();
        return true;
    });
    run.Upload("/etc/hostname");
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(1));
    EXPECT_TRUE(run.Boxes.empty());
    EXPECT_TRUE(run.Application.Terminated());
    EXPECT_TRUE(run.DialogTitles.empty());
    EXPECT_FALSE(run.Window->IdFTPMorva->IsConnectionOpen());
}

// The server ends the session while it sits idle between uploads (closes it, or says 421
// and leaves it open): the next "Enviar Arquivo" reconnects as any connection does, logs
// why, and the file arrives with the success box; nothing goes out on the old session.
TEST(WindowIdleSession, AnEndedSessionIsReopenedForTheNextUpload) {
    const std::string reconnecting = "O servidor encerrou a conexão ociosa; reconectando.";
    struct Case {
        const char* Name;
        Steps Idle;
        bool Logs421;
    };
    const std::vector<Case> cases = {
        {"closed", {Peer::CloseControl()}, false},
        {"421 left on the open connection", {Peer::Reply("421 Timeout.")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = Payload(50000, 9);
        TLocalFile file("ocioso.bin", content);
        std::atomic<bool> idle{false};
        Steps script = Join(Session(), c.Idle);
        script = Join(script, {Peer::Do([&] { idle = true; }), Peer::Pause(1500), Peer::AcceptControl()});
        script = Join(Join(script, Session()), WholeUpload(true, "ocioso.bin", content.size()));
        Peer peer(script);
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(true);
        run.Upload(std::nullopt);  // connects; the dialog is cancelled
        ASSERT_TRUE(run.Window->IdFTPMorva->IsConnectionOpen());
        for (int i = 0; i < 1000 && !idle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A line sent right after the last reply may wait a while for its acknowledgement.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_EQ(run.Icons, std::vector<TMessageBoxIcon>{mbInformation});
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 2);
        EXPECT_TRUE(peer.DataReceived() == content) << "the file did not arrive intact";
        std::string sent;
        for (const std::string& command : SessionCommands({"USER morvauser", "PASS secret"})) sent += command + "\r\n";
        sent += sent + "PASV\r\nSTOR ocioso.bin\r\nSIZE ocioso.bin\r\n";
        EXPECT_EQ(peer.ControlReceived(), sent);

        const std::vector<std::string> log = run.LogEntries();
        const auto line = std::find(log.begin(), log.end(), reconnecting);
        ASSERT_NE(line, log.end());
        EXPECT_EQ(run.LogCount(reconnecting), 1);
        EXPECT_EQ(run.LogCount("<<- 421 Timeout."), c.Logs421 ? 1 : 0);
        // Before it the server's line, after it the log of a connection as any other.
        EXPECT_EQ(std::count(log.begin(), line, "<<- 421 Timeout."), c.Logs421 ? 1 : 0);
        EXPECT_NE(std::find(line, log.end(), "Connected."), log.end());
    }
}

}  // namespace
}  // namespace morva::test

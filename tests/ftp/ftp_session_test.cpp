// The FTP client's control session against a scripted FTP peer on loopback: the command
// sequence of a session, every proxy login form, the proxy host and its restoring, refused
// replies, the transfer type rules, directory changes, ABOR outside a transfer, and the
// request for TLS and what is sent when the server refuses it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "fixtures/ftp_script.h"
#include "ftp/ftp_client.h"
#include "net/core/reply.h"

namespace morva::test {
namespace {

// The replies to TYPE I and SYST that follow every login.
Steps AfterLogin() { return {Peer::Expect("TYPE I"), Peer::Reply("200 Type set to I."), Peer::Expect("SYST"),
                             Peer::Reply("215 UNIX Type: L8")}; }

// Nine steps: the greeting, two commands with their replies, and the four of AfterLogin(). The
// account must match the one Client sets. The greeting has to stay the first step, since the tests
// with a greeting of their own drop it with login.begin() + 1.
Steps Login() {
    return Join({Peer::Reply("220 MORVA test server ready."), Peer::Expect("USER alice"),
                 Peer::Reply("331 Password required."), Peer::Expect("PASS secret"), Peer::Reply("230 Logged in.")},
                AfterLogin());
}

// A client for the peer that records its status texts.
struct Client {
    // Only settings are made here and nothing is connected, so a test can still change the
    // account, proxy, transfer type or TLS mode before it calls OpenFtpSession. APort may also be
    // a port on which nothing listens.
    explicit Client(int APort) {
        Ftp->SetHost("127.0.0.1");
        Ftp->SetPort(APort);
        Ftp->SetUsername("alice");
        Ftp->SetPassword("secret");
        // 3 * 5000 = 15000 ms, longer than one step of the peer, so the peer's own limit runs out
        // before the client's.
        Ftp->SetReadTimeout(StepLimitMs * 3);  // a silent peer fails the test instead of hanging it
        // The handler holds this, so a Client must stay where it was built; moving it would leave
        // the handler writing to the old object. A test that assigns its own OnStatus stops the
        // recording, and Reported() then finds nothing new.
        Ftp->OnStatus = [this](TComponent*, TIdStatus AStatus, const std::string& AText) {
            Statuses.emplace_back(AStatus, AText);
        };
    }
    // True when the status and the exact text occurred together at least once. Neither the order
    // nor the number of reports is checked; a test that needs those has to collect the events
    // itself.
    bool Reported(TIdStatus AStatus, const std::string& AText) const {
        for (const auto& status : Statuses)
            if (status.first == AStatus && status.second == AText) return true;
        return false;
    }

    // The pointer is what keeps the client alive, so a test can destroy the client early with
    // reset() and then look at what the peer saw.
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::pair<TIdStatus, std::string>> Statuses;
};

// Builds TIdFTP directly, because Client already overwrites the host, port, account and read
// timeout, and that would hide the defaults.
TEST(FtpSession, DefaultsOfANewClient) {
    TIdFTP fresh(nullptr);
    EXPECT_EQ(fresh.Port(), 21);
    EXPECT_FALSE(fresh.Passive());
    EXPECT_EQ(fresh.TransferType(), ftBinary);
    EXPECT_EQ(fresh.Username(), "");
    EXPECT_EQ(fresh.Password(), "");
    EXPECT_EQ(fresh.AcceptTimeout(), 60000);
    EXPECT_EQ(fresh.ProxySettings().ProxyType(), fpcmNone);
    EXPECT_EQ(fresh.ProxySettings().Host(), "");
    EXPECT_EQ(fresh.ProxySettings().Port(), 0);
    EXPECT_EQ(fresh.TransferChannel(), nullptr);
    EXPECT_EQ(fresh.TlsMode(), tlsOff);
    EXPECT_FALSE(fresh.TlsInUse());
    EXPECT_FALSE(fresh.TransferAborted());
    EXPECT_FALSE(fresh.IsConnectionOpen());
}

TEST(FtpSession, OpensLogsInAndChangesDirectoryInOrder) {
    // Raw sends the bytes as written, line ends included. "220-" opens a reply of several lines
    // and "220 " ends it, so the client has to take both lines as one greeting; if it stopped
    // after the first, the second would be read as the answer to USER.
    Peer peer(Join(Join({Peer::Raw("220-Welcome to\r\n220 MORVA test server ready.\r\n"), Peer::Expect("USER alice"),
                         Peer::Reply("331 Password required."), Peer::Expect("PASS secret"),
                         Peer::Reply("230 Logged in.")},
                        AfterLogin()),
                   {Peer::Expect("CWD /httpdocs"), Peer::Reply("250 Directory changed.")}),
              StepLimitMs);
    Client client(peer.Port());
    int logins = 0;
    // The handler runs inside OpenFtpSession. The counter is needed because expectations in a
    // handler that is never called would pass unnoticed; the check for exactly 1 after the session
    // also catches a second call.
    client.Ftp->OnAfterClientLogin = [&](TComponent* ASender) {
        ++logins;
        EXPECT_EQ(ASender, client.Ftp.get());
        // Raised after PASS was accepted and before TYPE.
        EXPECT_EQ(client.Ftp->LastReply().NumericCode(), 230);
        // The ready status belongs to the end of the opening, after SYST, so it must still be
        // absent here and present once OpenFtpSession has returned.
        EXPECT_FALSE(client.Reported(ftpReady, "Connection established"));
    };
    client.Ftp->OpenFtpSession(true, 5000);
    client.Ftp->ChangeRemoteDir("/httpdocs");
    ExpectScriptDone(peer);

    // Comparing all the received text, not just looking for commands in it, also catches an extra
    // command, a repeated one or a wrong line end.
    EXPECT_EQ(peer.ControlReceived(), "USER alice\r\nPASS secret\r\nTYPE I\r\nSYST\r\nCWD /httpdocs\r\n");
    EXPECT_EQ(logins, 1);
    EXPECT_TRUE(client.Reported(ftpReady, "Connection established"));
    EXPECT_EQ(client.Ftp->GreetingReply().NumericCode(), 220);
    // Text() holds one entry per line with the code and its separator removed: "220-Welcome to"
    // becomes "Welcome to".
    EXPECT_EQ(client.Ftp->GreetingReply().Text(),
              (std::vector<std::string>{"Welcome to", "MORVA test server ready."}));
    EXPECT_TRUE(client.Ftp->IsConnectionOpen());
    EXPECT_EQ(client.Ftp->Host(), "127.0.0.1");
}

// What goes on the wire for each proxy login form.
TEST(FtpSession, ProxyLoginForms) {
    // One row is one complete login. User and Password stand last and have defaults, so that a row
    // can leave them out; only the row with blanks and @ in the names sets them.
    struct Case {
        const char* Name;
        TIdFtpProxyType Type;
        std::string ProxyUser;
        std::string ProxyPassword;
        std::vector<std::pair<std::string, std::string>> Exchange;  // line sent, reply
        std::string User = "alice";
        std::string Password = "secret";
    };
    // These two replies steer the login: after 331 the client goes on with PASS, after 230 it
    // skips PASS. With "USER puser" answered 230, for example, "PASS ppass" is not sent and the
    // server's own USER comes next.
    const std::string pw = "331 Password required.";
    const std::string in = "230 Logged in.";
    const std::vector<Case> cases = {
        {"none ignores the proxy account", fpcmNone, "puser", "ppass", {{"USER alice", pw}, {"PASS secret", in}}},
        {"none sends names unchanged", fpcmNone, "", "", {{"USER al ice@x", pw}, {"PASS p w@d", in}}, "al ice@x", "p w@d"},
        {"user@site without proxy user", fpcmUserSite, "", "pp",
         {{"USER alice@127.0.0.1", pw}, {"PASS secret", in}}},
        {"user@site with proxy user", fpcmUserSite, "puser", "ppass",
         {{"USER puser", pw}, {"PASS ppass", in}, {"USER alice@127.0.0.1", pw}, {"PASS secret", in}}},
        {"user@site, proxy user needs no password", fpcmUserSite, "puser", "ppass",
         {{"USER puser", in}, {"USER alice@127.0.0.1", pw}, {"PASS secret", in}}},
        {"site without proxy user", fpcmSite, "", "",
         {{"SITE 127.0.0.1", "500 Unknown command."}, {"USER alice", pw}, {"PASS secret", in}}},
        {"site with proxy user", fpcmSite, "puser", "ppass",
         {{"USER puser", pw}, {"PASS ppass", in}, {"SITE 127.0.0.1", "200 OK"}, {"USER alice", pw},
          {"PASS secret", in}}},
        {"open without proxy user", fpcmOpen, "", "",
         {{"OPEN 127.0.0.1", "421 Whatever."}, {"USER alice", pw}, {"PASS secret", in}}},
        {"open with proxy user", fpcmOpen, "puser", "ppass",
         {{"USER puser", pw}, {"PASS ppass", in}, {"OPEN 127.0.0.1", "220 Connected."}, {"USER alice", pw},
          {"PASS secret", in}}},
        {"user@proxyuser@host with proxy password", fpcmUserPass, "puser", "ppass",
         {{"USER alice@puser@127.0.0.1", pw}, {"PASS secret@ppass", in}}},
        {"user@proxyuser@host without proxy password", fpcmUserPass, "puser", "",
         {{"USER alice@puser@127.0.0.1", pw}, {"PASS secret", in}}},
        {"user@proxyuser@host without proxy user", fpcmUserPass, "", "",
         {{"USER alice@@127.0.0.1", pw}, {"PASS secret", in}}},
        {"user@proxyuser@host answered 230", fpcmUserPass, "puser", "ppass", {{"USER alice@puser@127.0.0.1", in}}},
        {"transparent without proxy user", fpcmTransparent, "", "pp", {{"USER alice", pw}, {"PASS secret", in}}},
        {"transparent with proxy user", fpcmTransparent, "puser", "ppass",
         {{"USER puser", pw}, {"PASS ppass", in}, {"USER alice", pw}, {"PASS secret", in}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Steps script{Peer::Reply("220 Proxy ready.")};
        std::vector<std::string> expected;
        // The peer's script and the expected lines come from the same pairs, so they cannot drift
        // apart. A row with four pairs gives 1 + 8 + 4 = 13 steps with the greeting and
        // AfterLogin(), and 4 + 2 = 6 expected lines.
        for (const auto& [line, reply] : c.Exchange) {
            script.push_back(Peer::Expect(line));
            script.push_back(Peer::Reply(reply));
            expected.push_back(line);
        }
        script = Join(script, AfterLogin());
        // These are the two commands AfterLogin() waits for; a change there has to be repeated
        // here.
        expected.insert(expected.end(), {"TYPE I", "SYST"});
        Peer peer(script, StepLimitMs);
        Client client(peer.Port());
        client.Ftp->SetUsername(c.User);
        client.Ftp->SetPassword(c.Password);
        // The proxy's host stays empty, so the connection still goes to the client's own host and
        // port, where the peer listens. Only the form of the login differs between the rows.
        client.Ftp->ProxySettings().SetProxyType(c.Type);
        client.Ftp->ProxySettings().SetUserName(c.ProxyUser);
        client.Ftp->ProxySettings().SetPassword(c.ProxyPassword);
        EXPECT_NO_THROW(client.Ftp->OpenFtpSession(true, 5000));
        ExpectScriptDone(peer);
        // An Expect may name just the start of a line, as "PORT " does in the shared steps, so the
        // complete lines are compared here as well.
        EXPECT_EQ(peer.Commands(), expected);
        EXPECT_TRUE(client.Reported(ftpReady, "Connection established"));
    }
}

TEST(FtpSession, HttpProxyWithFtpIsNotSupported) {
    // The proxy type is refused only after the connection is up: the peer greets, gets no command
    // and sees the close.
    Peer peer({Peer::Reply("220 ready"), Peer::ExpectClose()}, StepLimitMs);
    Client client(peer.Port());
    client.Ftp->ProxySettings().SetProxyType(fpcmHttpProxyWithFtp);
    try {
        client.Ftp->OpenFtpSession(true, 5000);
        // FAIL leaves the test at once, while the ADD_FAILURE used in other tests records the
        // failure and lets the remaining checks run.
        FAIL() << "the session opened";
    } catch (const EIdException& error) {
        EXPECT_STREQ(error.what(), "Command not supported.");
    }
    EXPECT_FALSE(client.Ftp->IsConnectionOpen());
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.ControlReceived(), "");
}

// With a proxy type and a proxy host the connection goes to the proxy; the login form and
// the settings afterwards see the server's host and port.
TEST(FtpSession, ConnectsToTheProxyHostAndRestoresHostAndPort) {
    // Nothing listens on the server's port, so the session can open only if the connection really
    // goes to the proxy's address.
    const int serverPort = UnusedPort();
    Peer peer({Peer::Reply("220 Proxy ready."), Peer::Expect("USER alice@127.0.0.3"), Peer::Reply("230 Logged in."),
               Peer::Expect("TYPE I"), Peer::Reply("200 OK"), Peer::Expect("SYST"), Peer::Reply("215 UNIX")},
              StepLimitMs);
    Client client(serverPort);
    client.Ftp->SetHost("127.0.0.3");
    client.Ftp->ProxySettings().SetProxyType(fpcmUserSite);
    client.Ftp->ProxySettings().SetHost("127.0.0.1");
    client.Ftp->ProxySettings().SetPort(peer.Port());
    client.Ftp->OpenFtpSession(true, 5000);
    ExpectScriptDone(peer);
    // Read after the session has opened: both must name the server again, or a later session would
    // take the proxy's address for the server's.
    EXPECT_EQ(client.Ftp->Host(), "127.0.0.3");
    EXPECT_EQ(client.Ftp->Port(), serverPort);
    EXPECT_TRUE(client.Reported(hsConnected, "Connected."));
}

TEST(FtpSession, HostAndPortAreRestoredWhenTheProxyRefusesTheConnection) {
    // Port 2121 is never connected to; it is just a value that can be told apart from the proxy's
    // port when the settings are checked after the failure.
    Client client(2121);
    client.Ftp->SetHost("127.0.0.3");
    client.Ftp->ProxySettings().SetProxyType(fpcmSite);
    client.Ftp->ProxySettings().SetHost("127.0.0.1");
    client.Ftp->ProxySettings().SetPort(UnusedPort());
    // The connect itself fails here, before any greeting, so this covers restoring the settings on
    // the way out through an exception.
    EXPECT_THROW(client.Ftp->OpenFtpSession(true, 5000), EIdException);
    EXPECT_EQ(client.Ftp->Host(), "127.0.0.3");
    EXPECT_EQ(client.Ftp->Port(), 2121);
    EXPECT_FALSE(client.Ftp->IsConnectionOpen());
    EXPECT_TRUE(client.Reported(hsDisconnected, "Disconnected."));
}

TEST(FtpSession, ProxyHostIsIgnoredWithoutProxyType) {
    Peer peer(Login(), StepLimitMs);
    Client client(peer.Port());
    client.Ftp->ProxySettings().SetHost("127.0.0.1");
    // If the proxy's address were used, the connect would fail on this port; if the proxy account
    // were used, "puser" would show up in the commands.
    client.Ftp->ProxySettings().SetPort(UnusedPort());
    client.Ftp->ProxySettings().SetUserName("puser");
    client.Ftp->OpenFtpSession(true, 5000);
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER alice", "PASS secret", "TYPE I", "SYST"}));
}

TEST(FtpSession, UserAnswered230NeedsNoPassword) {
    Peer peer(Join({Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("230 No password needed.")},
                   AfterLogin()),
              StepLimitMs);
    Client client(peer.Port());
    client.Ftp->OpenFtpSession(true, 5000);
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER alice", "TYPE I", "SYST"}));
    EXPECT_TRUE(client.Reported(ftpReady, "Connection established"));
}

TEST(FtpSession, SystRepliesThatAreAccepted) {
    // Each reply needs a new peer and client, since SYST is sent once per session. A 500 counts as
    // an answer and the session opens, but a 502 ends it, as the table of refused steps below
    // shows.
    for (const char* reply : {"200 OK", "215 UNIX Type: L8", "500 SYST not understood."}) {
        SCOPED_TRACE(reply);
        Peer peer({Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 pw"),
                   Peer::Expect("PASS secret"), Peer::Reply("230 in"), Peer::Expect("TYPE I"), Peer::Reply("200 OK"),
                   Peer::Expect("SYST"), Peer::Reply(reply)},
                  StepLimitMs);
        Client client(peer.Port());
        EXPECT_NO_THROW(client.Ftp->OpenFtpSession(true, 5000));
        ExpectScriptDone(peer);
        EXPECT_TRUE(client.Reported(ftpReady, "Connection established"));
        EXPECT_TRUE(client.Ftp->IsConnectionOpen());
    }
}

// Every refused step of the session raises the reply's error after the connection was
// closed; nothing further is sent.
TEST(FtpSession, RefusedSessionStepsCloseTheConnection) {
    // Script leaves out the final ExpectClose, which the loop adds to every row. Code and Message
    // are the two halves of the refusing reply: "421 Too many users." gives 421 and "Too many
    // users.\r\n", without the code but with a line end.
    struct Case {
        const char* Name;
        Steps Script;  // the peer's part up to the refusal
        int Code;
        std::string Message;
        std::vector<std::string> Sent;
    };
    // A refusal here is any reply the step does not accept, not just a 4xx or 5xx: a 120 greeting
    // is not waited out, and a second 331 after PASS is not answered with another attempt. The
    // TYPE and SYST rows answer USER with 230, which is why no PASS appears in their Sent.
    const std::vector<Case> cases = {
        {"greeting other than 220", {Peer::Reply("421 Too many users.")}, 421, "Too many users.\r\n", {}},
        {"greeting 120", {Peer::Reply("120 Try again in 5 minutes.")}, 120, "Try again in 5 minutes.\r\n", {}},
        {"USER refused",
         {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("530 Not logged in.")},
         530, "Not logged in.\r\n", {"USER alice"}},
        {"PASS refused",
         {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 pw"), Peer::Expect("PASS secret"),
          Peer::Reply("530 Login incorrect.")},
         530, "Login incorrect.\r\n", {"USER alice", "PASS secret"}},
        {"PASS answered 331",
         {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 pw"), Peer::Expect("PASS secret"),
          Peer::Reply("331 Again.")},
         331, "Again.\r\n", {"USER alice", "PASS secret"}},
        {"TYPE refused",
         {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("230 in"), Peer::Expect("TYPE I"),
          Peer::Reply("504 Not implemented.")},
         504, "Not implemented.\r\n", {"USER alice", "TYPE I"}},
        {"SYST refused",
         {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("230 in"), Peer::Expect("TYPE I"),
          Peer::Reply("200 OK"), Peer::Expect("SYST"), Peer::Reply("502 No.")},
         502, "No.\r\n", {"USER alice", "TYPE I", "SYST"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The close has to be the next thing the peer sees after the refusal; a further command at
        // this point would break the script.
        Peer peer(Join(c.Script, {Peer::ExpectClose()}), StepLimitMs);
        Client client(peer.Port());
        try {
            client.Ftp->OpenFtpSession(true, 5000);
            ADD_FAILURE() << "the session opened";
        } catch (const EIdProtocolReplyError& error) {
            EXPECT_EQ(error.ReplyCode(), c.Code);
            EXPECT_EQ(error.Message(), c.Message);
        }
        EXPECT_FALSE(client.Ftp->IsConnectionOpen());
        EXPECT_TRUE(client.Reported(hsDisconnected, "Disconnected."));
        EXPECT_FALSE(client.Reported(ftpReady, "Connection established"));
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), c.Sent);
    }
}

// However the opening of a session fails, the close is reported once: when the server
// closed the connection the read noticed it ("Disconnected.", OnDisconnected) and nothing
// more follows; otherwise the session closes the connection itself.
TEST(FtpSession, AFailedOpeningReportsTheCloseOnce) {
    // The two orders differ. When the server closed first there is no "Disconnecting." and the
    // status comes before the event; when the client closes, the event falls between the two
    // statuses.
    const std::vector<std::string> noticed = {"Disconnected.", "OnDisconnected"};
    const std::vector<std::string> closed = {"Disconnecting.", "OnDisconnected", "Disconnected."};
    struct Case {
        const char* Name;
        Steps Script;  // none: nothing listens on the port
        std::string Error;
        std::vector<std::string> Closes;
    };
    // An empty Error means that the text is not compared, only that some error was raised. The
    // connect row uses this, and its empty Script also tells the loop to start no peer.
    const std::vector<Case> cases = {
        {"close instead of a greeting", {Peer::CloseControl()}, "Connection Closed Gracefully.", noticed},
        {"greeting, then close", {Peer::Reply("220 ready"), Peer::CloseControl()}, "Connection Closed Gracefully.",
         noticed},
        {"refused greeting", {Peer::Reply("421 Too many users."), Peer::ExpectClose()}, "Too many users.\r\n", closed},
        {"refused connect", {}, "", closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<Peer> peer;
        if (!c.Script.empty()) peer = std::make_unique<Peer>(c.Script, StepLimitMs);
        Client client(peer ? peer->Port() : UnusedPort());
        std::vector<std::string> closes;
        // Takes the place of Client's recorder. Statuses and the OnDisconnected event go into one
        // list, so that their order relative to each other can be checked.
        client.Ftp->OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string& AText) {
            if (AStatus == hsDisconnecting || AStatus == hsDisconnected) closes.push_back(AText);
        };
        client.Ftp->OnDisconnected = [&](TComponent*) { closes.push_back("OnDisconnected"); };
        // This marker survives if nothing is raised, and the check against it below then fails,
        // even for the row whose error text is not compared.
        std::string error = "no error";
        try {
            client.Ftp->OpenFtpSession(true, 5000);
        } catch (const EIdException& e) {
            error = e.Message();
        }
        if (!c.Error.empty()) {
            EXPECT_EQ(error, c.Error);
        }
        EXPECT_NE(error, "no error");
        // The whole list is compared, so a close reported twice fails as surely as a missing one.
        EXPECT_EQ(closes, c.Closes);
        EXPECT_FALSE(client.Ftp->IsConnectionOpen());
        if (peer) ExpectScriptDone(*peer);
    }
}

TEST(FtpSession, WithoutAutoLoginNothingIsSentAfterTheGreeting) {
    Peer peer({Peer::Reply("220 ready"), Peer::ExpectClose()}, StepLimitMs);
    Client client(peer.Port());
    // With false the call returns once the greeting has been read: the connection is open and
    // GreetingReply() is filled, but no login is made and the ready status is not reported.
    client.Ftp->OpenFtpSession(false, 5000);
    EXPECT_TRUE(client.Ftp->IsConnectionOpen());
    EXPECT_EQ(client.Ftp->GreetingReply().NumericCode(), 220);
    EXPECT_FALSE(client.Reported(ftpReady, "Connection established"));
    client.Ftp.reset();  // drops the socket without any command
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.ControlReceived(), "");
}

TEST(FtpSession, ChangeRemoteDirAcceptsOnly200And250AndKeepsTheConnection) {
    // The refusal comes first, so that the two accepted replies, 200 and 250, also show that the
    // session can be used after a 550.
    Peer peer(Join(Login(), {Peer::Expect("CWD /missing"), Peer::Reply("550 No such directory."),
                             Peer::Expect("CWD "), Peer::Reply("200 Stayed."), Peer::Expect("CWD /httpdocs"),
                             Peer::Reply("250 OK")}),
              StepLimitMs);
    Client client(peer.Port());
    client.Ftp->OpenFtpSession(true, 5000);
    try {
        client.Ftp->ChangeRemoteDir("/missing");
        ADD_FAILURE() << "CWD was accepted";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 550);
        EXPECT_EQ(error.Message(), "No such directory.\r\n");
    }
    EXPECT_TRUE(client.Ftp->IsConnectionOpen());
    client.Ftp->ChangeRemoteDir("");
    client.Ftp->ChangeRemoteDir("/httpdocs");
    ExpectScriptDone(peer);
    const std::vector<std::string> sent = peer.Commands();
    // Four login commands and three CWD make 7, and index 5 is the second CWD. This is an ASSERT
    // because a shorter list would make sent[5] read past its end.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[5], "CWD ");  // an empty directory keeps the space
}

// SIZE: the size from a 213 reply; -1 when the server cannot or will not tell it, so that
// an unknown size is never taken for a match; any other refusal raises its reply error.
TEST(FtpSession, SizeReadsA213AndTellsAnUnknownSizeAsMinusOne) {
    struct Case {
        std::string Reply;
        std::int64_t Expected;
    };
    // The text after 213 must be a plain number as a whole: "12abc" is not cut down to 12, and
    // "-5" gives -1 and not -5. The value over 4 GiB guards the 64-bit result; held in 32 bits,
    // 5368709120 would turn into 1073741824.
    const Case cases[] = {
        {"213 1048576", 1048576},
        {"213 0", 0},
        {"213 5368709120", 5368709120},  // over 4 GiB
        {"213 12abc", -1},
        {"213 ", -1},
        {"213 -5", -1},
        {"213 File status.", -1},
        {"500 Unknown command.", -1},
        {"502 SIZE not implemented.", -1},
        {"504 SIZE not allowed in ASCII mode.", -1},
        {"550 No such file.", -1},
    };
    // All the rows share one session, so the script must be built in the same order in which the
    // calls are made below. It also means that a reply left unread would shift the answers of the
    // rows after it.
    Steps script = Login();
    // The name with a blank goes out as it is, without quotes or escapes.
    for (const auto& c : cases) script = Join(script, {Peer::Expect("SIZE a b.txt"), Peer::Reply(c.Reply)});
    script = Join(script, {Peer::Expect("SIZE x.txt"), Peer::Reply("530 Not logged in."), Peer::Expect("SIZE x.txt"),
                           Peer::Reply("213 7")});
    Peer peer(script, StepLimitMs);
    Client client(peer.Port());
    client.Ftp->OpenFtpSession(true, 5000);
    for (const auto& c : cases) EXPECT_EQ(client.Ftp->Size("a b.txt"), c.Expected) << c.Reply;
    try {
        client.Ftp->Size("x.txt");
        ADD_FAILURE() << "530 was taken as an answer to SIZE";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 530);
    }
    EXPECT_EQ(client.Ftp->Size("x.txt"), 7);  // still in step after the refusal
    ExpectScriptDone(peer);
}

// A line break inside a user name, password, directory or file name would smuggle a
// command of its own onto the control connection: such a command is refused whole.
TEST(FtpSession, ArgumentsWithLineBreaksNeverReachTheWire) {
    struct Case {
        std::string Name;
        std::function<void(TIdFTP&)> Call;
    };
    // The three forms of a line break are covered, CR LF, LF alone and CR alone, by way of a
    // directory change, a size query and an upload.
    const Case cases[] = {
        {"directory", [](TIdFTP& AFtp) { AFtp.ChangeRemoteDir("/httpdocs\r\nDELE index.html"); }},
        {"lone LF", [](TIdFTP& AFtp) { AFtp.ChangeRemoteDir("/x\nRMD /httpdocs"); }},
        {"size", [](TIdFTP& AFtp) { AFtp.Size("a.txt\r\nDELE b.txt"); }},
        {"file name",
         [](TIdFTP& AFtp) {
             TMemoryStream data;
             // An upload normally starts with PORT or PASV. The script has no step for either, so
             // the name has to be refused before the data connection is prepared, not just before
             // STOR.
             AFtp.StoreData(data, "a.txt\rDELE b.txt");
         }},
    };
    // The script holds nothing for the refused calls: after the login the peer waits for the one
    // good CWD, and anything sent earlier would arrive in its place.
    Peer peer(Join(Login(), {Peer::Expect("CWD /httpdocs"), Peer::Reply("250 OK")}), StepLimitMs);
    Client client(peer.Port());
    client.Ftp->OpenFtpSession(true, 5000);
    for (const auto& c : cases) {
        // The check comes before anything is written, which is why the connection can stay open
        // and in step, unlike after a failed login.
        EXPECT_THROW(c.Call(*client.Ftp), EIdException) << c.Name;
        EXPECT_TRUE(client.Ftp->IsConnectionOpen()) << c.Name;
    }
    client.Ftp->ChangeRemoteDir("/httpdocs");  // the session goes on in step
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER alice", "PASS secret", "TYPE I", "SYST", "CWD /httpdocs"}));
}

TEST(FtpSession, ALoginWithALineBreakSendsNothingOfIt) {
    // The user name is fine, so USER is sent and answered. The break sits in the password, so the
    // login stops there without a PASS, and the failed opening closes the connection.
    Peer peer({Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 Password required."),
               Peer::ExpectClose()},
              StepLimitMs);
    Client client(peer.Port());
    client.Ftp->SetPassword("secret\r\nDELE index.html");
    client.Ftp->SetUsername("alice");
    EXPECT_THROW(client.Ftp->OpenFtpSession(true, 5000), EIdException);
    EXPECT_FALSE(client.Ftp->IsConnectionOpen());
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.ControlReceived().find("DELE"), std::string::npos);
}

TEST(FtpSession, TransferTypeSetterRules) {
    Peer peer({Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("230 in"), Peer::Expect("TYPE A"),
               Peer::Reply("200 OK"), Peer::Expect("SYST"), Peer::Reply("215 UNIX"), Peer::Expect("TYPE I"),
               Peer::Reply("200 OK"), Peer::Expect("CWD /"), Peer::Reply("250 OK")},
              StepLimitMs);
    Client client(peer.Port());
    // Stored while closed, sent by the login.
    client.Ftp->SetTransferType(ftASCII);
    EXPECT_EQ(client.Ftp->TransferType(), ftASCII);
    client.Ftp->OpenFtpSession(true, 5000);
    // The current value again sends nothing.
    client.Ftp->SetTransferType(ftASCII);
    // A new value on an open connection is sent at once.
    client.Ftp->SetTransferType(ftBinary);
    EXPECT_EQ(client.Ftp->TransferType(), ftBinary);
    // A last command behind the setters: a TYPE sent too often would stand before CWD in the list
    // compared below.
    client.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER alice", "TYPE A", "SYST", "TYPE I", "CWD /"}));
}

TEST(FtpSession, AbortOutsideATransferWritesAborOnly) {
    // The peer does answer ABOR, so LastReply() still showing the 215 from SYST proves that the
    // call returned without reading the 225.
    Peer peer(Join(Login(), {Peer::Expect("ABOR"), Peer::Reply("225 No transfer to abort.")}), StepLimitMs);
    Client client(peer.Port());
    client.Ftp->AbortTransfer();  // closed: nothing to write, nothing raised
    client.Ftp->OpenFtpSession(true, 5000);
    client.Ftp->AbortTransfer();
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands().back(), "ABOR");
    // The reply is not read by the abort itself.
    EXPECT_EQ(client.Ftp->LastReply().NumericCode(), 215);
    // No transfer was running, so the ABOR alone must not mark one as aborted.
    EXPECT_FALSE(client.Ftp->TransferAborted());
}

TEST(FtpSession, ProxySettingsAreCopiedWhole) {
    TIdFtpProxySettings source;
    source.SetProxyType(fpcmOpen);
    source.SetHost("127.0.0.5");
    source.SetUserName("puser");
    source.SetPassword("ppass");
    source.SetPort(2121);
    TIdFTP ftp(nullptr);
    ftp.SetProxySettings(source);
    // Changed after the copy was made: if the client kept a reference to source, its Host would
    // change too.
    source.SetHost("changed later");
    const TIdFtpProxySettings& copy = ftp.ProxySettings();
    EXPECT_EQ(copy.ProxyType(), fpcmOpen);
    EXPECT_EQ(copy.Host(), "127.0.0.5");
    EXPECT_EQ(copy.UserName(), "puser");
    EXPECT_EQ(copy.Password(), "ppass");
    EXPECT_EQ(copy.Port(), 2121);
    EXPECT_NE(&copy, &source);

    // A reply object is no proxy settings object, so Assign must raise, and it must do so before
    // it changes any setting: the host from the earlier copy is still there.
    TIdRFCReply other;
    EXPECT_THROW(ftp.ProxySettings().Assign(other), EConvertError);
    EXPECT_EQ(ftp.ProxySettings().Host(), "127.0.0.5");
}

TEST(FtpSession, NotifyAfterGetRaisesOnAfterGet) {
    TIdFTP ftp(nullptr);
    TMemoryStream stream;
    ftp.NotifyAfterGet(stream);  // unassigned: nothing happens
    // Both pointers start as null, so the comparisons at the end fail if the handler is not
    // called. They compare addresses: the handler must get the caller's own stream and not a copy.
    TComponent* sender = nullptr;
    TStream* seen = nullptr;
    ftp.OnAfterGet = [&](TComponent* ASender, TStream& AStream) {
        sender = ASender;
        seen = &AStream;
    };
    ftp.NotifyAfterGet(stream);
    EXPECT_EQ(sender, &ftp);
    EXPECT_EQ(seen, &stream);
}

// --- TLS ---

// With TLS off, whatever trust is configured, the session sends what it always sent.
TEST(FtpSession, TlsOffSendsThePlainSession) {
    Peer peer(Login(), StepLimitMs);
    Client client(peer.Port());
    client.Ftp->SetTlsMode(tlsOff);
    // One fingerprint in the form of a SHA-256 value (64 hex digits) and one file path that should
    // not exist. With TLS off neither may stop the session from opening.
    client.Ftp->SetTlsTrust({"sha256:" + std::string(64, 'a'), "/nonexistent/ca.pem"});
    client.Ftp->OpenFtpSession(true, 5000);
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.ControlReceived(), "USER alice\r\nPASS secret\r\nTYPE I\r\nSYST\r\n");
    EXPECT_FALSE(client.Ftp->TlsInUse());
}

// A refused AUTH TLS: tls = required ends the session with nothing sent after AUTH, so that
// no account name or password leaves in plain; tls = auto says so and logs in in plain.
TEST(FtpSession, RefusedTlsEndsARequiredSessionAndIsReportedInAuto) {
    // One refusal is transient (431) and two are permanent (500, 534); the client treats them
    // alike. Each is played twice, first with TLS required and then in auto mode, with a new peer
    // each time.
    for (const char* refusal : {"500 Unknown command.", "534 Policy requires plain.", "431 Not available."}) {
        SCOPED_TRACE(refusal);
        {
            Peer peer({Peer::Reply("220 Plain server."), Peer::Expect("AUTH TLS"), Peer::Reply(refusal),
                       Peer::ExpectClose()},
                      StepLimitMs);
            Client client(peer.Port());
            client.Ftp->SetTlsMode(tlsRequired);
            try {
                client.Ftp->OpenFtpSession(true, 5000);
                ADD_FAILURE() << "the session opened without TLS";
            } catch (const EIdTlsError& error) {
                // The error carries the complete reply line with its code, for example "The server
                // refused TLS: 500 Unknown command.", unlike EIdProtocolReplyError, whose message
                // leaves the code out.
                EXPECT_EQ(std::string(error.what()), std::string("The server refused TLS: ") + refusal);
            }
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.ControlReceived(), "AUTH TLS\r\n");
            EXPECT_FALSE(client.Ftp->IsConnectionOpen());
            EXPECT_TRUE(client.Reported(hsStatusText, std::string("The server refused TLS: ") + refusal));
        }
        {
            const Steps login = Login();  // after its greeting
            // The plain login follows on the same connection, without a second greeting, so the
            // first step of Login() is left out.
            Peer peer(Join({Peer::Reply("220 Plain server."), Peer::Expect("AUTH TLS"), Peer::Reply(refusal)},
                           Steps(login.begin() + 1, login.end())),
                      StepLimitMs);
            Client client(peer.Port());
            client.Ftp->SetTlsMode(tlsAuto);
            client.Ftp->OpenFtpSession(true, 5000);
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.ControlReceived(), "AUTH TLS\r\nUSER alice\r\nPASS secret\r\nTYPE I\r\nSYST\r\n");
            EXPECT_FALSE(client.Ftp->TlsInUse());
            EXPECT_TRUE(client.Reported(hsStatusText, "The server refused TLS: going on without encryption"));
        }
    }
}

// After 234 the next bytes on the wire are the TLS handshake and nothing else: a server that
// never answers it sees one ClientHello record and then the close, no USER and no password.
TEST(FtpSession, NothingButTheHandshakeFollowsAnAcceptedAuth) {
    Peer peer({Peer::Reply("220 Server."), Peer::Expect("AUTH TLS"), Peer::Reply("234 Go ahead.")}, StepLimitMs);
    Client client(peer.Port());
    // The peer never answers the handshake, so this test waits out the full read timeout; 500 ms
    // replaces the 15000 ms set by Client. The failure must surface as a read timeout and not as a
    // TLS error.
    client.Ftp->SetReadTimeout(500);
    client.Ftp->SetTlsMode(tlsRequired);
    EXPECT_THROW(client.Ftp->OpenFtpSession(true, 5000), EIdReadTimeout);
    ExpectScriptDone(peer);
    const std::string received = peer.ControlReceived();
    // rfind with position 0 matches only at the very start of the text. It must be an ASSERT,
    // since the substr below relies on these 10 characters being there.
    ASSERT_EQ(received.rfind("AUTH TLS\r\n", 0), 0u) << received;
    const std::string hello = received.substr(10);
    // One handshake record (type 22, version 3.x) whose length covers the rest exactly.
    ASSERT_GE(hello.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(hello[0]), 22);
    EXPECT_EQ(static_cast<unsigned char>(hello[1]), 3);
    // The last two of the five header bytes hold the length, high byte first: 2 and 0 give 512,
    // and hello must then have 517 bytes. The casts keep bytes from 128 up from turning negative
    // where char is signed. A single byte sent after the record would break the equality.
    const std::size_t length = static_cast<unsigned char>(hello[3]) * 256u + static_cast<unsigned char>(hello[4]);
    EXPECT_EQ(hello.size(), 5 + length);
    EXPECT_EQ(received.find("secret"), std::string::npos);
    EXPECT_EQ(received.find("USER"), std::string::npos);
    EXPECT_FALSE(client.Ftp->IsConnectionOpen());
}

// Lines in plain behind the 234, in the same segment (a server's or someone's on the path):
// they are never read as the replies to USER and PASS. The session is refused before the
// handshake, in either TLS mode, with no account name or password sent.
TEST(FtpSession, PlainLinesBehindAnAcceptedAuthRefuseTheSession) {
    // Auto mode is included because it goes on in plain after a refused AUTH; here the server
    // accepted, so falling back to a plain login would be wrong.
    for (const TIdFtpTlsMode mode : {tlsRequired, tlsAuto}) {
        SCOPED_TRACE(mode);
        // Sent as one block, so that the extra lines can already be in the client's buffer when it
        // reads the 234. They are just the replies a plain USER and PASS would wait for, so a
        // client that kept them would believe it had logged in.
        Peer peer({Peer::Reply("220 Server."), Peer::Expect("AUTH TLS"),
                   Peer::Raw("234 Go ahead.\r\n331 Password required.\r\n230 Logged in.\r\n"), Peer::ExpectClose()},
                  StepLimitMs);
        Client client(peer.Port());
        client.Ftp->SetReadTimeout(2000);
        client.Ftp->SetTlsMode(mode);
        try {
            client.Ftp->OpenFtpSession(true, 5000);
            ADD_FAILURE() << "the session opened";
        } catch (const EIdTlsError& error) {
            EXPECT_STREQ(error.what(), RSTlsDataBeforeHandshake);
        }
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlReceived(), "AUTH TLS\r\n");
        EXPECT_FALSE(client.Ftp->IsConnectionOpen());
        EXPECT_FALSE(client.Ftp->TlsInUse());
    }
}

// A banner whose text holds short lines ("*", a blank indented line) is read whole: the
// login goes on with the replies to its own commands.
TEST(FtpSession, AGreetingWithShortLinesIsReadWhole) {
    const Steps login = Login();  // after its greeting
    // The inner lines are shorter than a three-digit code with its separator, so they cannot be
    // checked for one. The reply ends only at "220 Ready."; if it ended sooner, that line would be
    // taken as the answer to USER.
    Peer peer(Join({Peer::Reply("220-Welcome to the server\r\n*\r\n* *\r\n220 Ready.")},
                   Steps(login.begin() + 1, login.end())),
              StepLimitMs);
    Client client(peer.Port());
    client.Ftp->OpenFtpSession(true, 5000);
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.ControlReceived(), "USER alice\r\nPASS secret\r\nTYPE I\r\nSYST\r\n");
    EXPECT_TRUE(client.Ftp->IsConnectionOpen());
}

}  // namespace
}  // namespace morva::test

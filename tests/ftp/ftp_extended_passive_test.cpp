// The FTP client's EPSV on an IPv4 session and its UTF-8 names, against a scripted FTP peer
// on loopback: which of EPSV and PASV goes out by the epsv setting and the server's features,
// the fallback to PASV when the server does not know EPSV, the 229 reply's strict reading,
// and OPTS UTF8 ON only when the server offers it and a name needs it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_script.h"
#include "ftp/ftp_client.h"
#include "platform/stream.h"

namespace morva::test {
namespace {

Steps Login() {
    return {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 pw"), Peer::Expect("PASS secret"),
            Peer::Reply("230 in"),    Peer::Expect("TYPE I"),     Peer::Reply("200 OK"), Peer::Expect("SYST"),
            Peer::Reply("215 UNIX")};
}

const std::vector<std::string> LoginCommands = {"USER alice", "PASS secret", "TYPE I", "SYST"};

std::vector<std::string> After(const std::vector<std::string>& ALines) {
    std::vector<std::string> all = LoginCommands;
    all.insert(all.end(), ALines.begin(), ALines.end());
    return all;
}

// A CWD after the upload: its reply must be the CWD's own, so the session is still in step.
Steps InStep() { return {Peer::Expect("CWD /"), Peer::Reply("250 Still in step.")}; }

Steps Feat(const std::vector<std::string>& AFeatures) {
    std::string reply = "211-Extensions supported:";
    for (const std::string& feature : AFeatures) reply += "\r\n " + feature;
    return {Peer::Expect("FEAT"), Peer::Reply(reply + "\r\n211 End.")};
}

const std::string EpsvReply = "229 Entering Extended Passive Mode (|||%p|)";

// A passive upload of ANAme after the given steps for the data address.
Steps PassiveUpload(const Steps& AAddressSteps, const std::string& AName) {
    return Join(AAddressSteps, {Peer::Expect("STOR " + AName), Peer::AcceptData(), Peer::Reply("150 Go ahead"),
                                Peer::ReadData(), Peer::Reply("226 Transfer complete.")});
}

struct Session {
    Session(Peer& APeer, TIdFtpEpsvMode AEpsv) {
        Ftp->SetHost("127.0.0.1");
        Ftp->SetPort(APeer.Port());
        Ftp->SetUsername("alice");
        Ftp->SetPassword("secret");
        Ftp->SetPassive(true);
        Ftp->SetEpsvMode(AEpsv);
        Ftp->SetReadTimeout(StepLimitMs * 3);
        Ftp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Statuses.push_back(AText); };
        Ftp->OpenFtpSession(true, 5000);
        Statuses.clear();
    }

    void Upload(const std::string& AName, const std::string& AData = "data") {
        TMemoryStream source;
        source.WriteBuffer(AData.data(), static_cast<std::int64_t>(AData.size()));
        source.SetPosition(0);
        Ftp->StoreData(source, AName);
    }

    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::string> Statuses;
};

TEST(FtpExtendedPassive, TheEpsvSettingAndTheServersFeaturesChooseTheCommand) {
    struct Case {
        std::string Name;
        TIdFtpEpsvMode Mode;
        Steps Script;
        std::vector<std::string> Commands;
    };
    const Case cases[] = {
        {"off: PASV, no FEAT", epsvOff, PassiveUpload({Peer::Expect("PASV"), Peer::PasvReply()}, "a.bin"),
         {"PASV", "STOR a.bin"}},
        {"auto, EPSV listed", epsvAuto,
         PassiveUpload(Join(Feat({"EPSV", "SIZE"}), {Peer::Expect("EPSV"), Peer::PasvReply(EpsvReply)}), "a.bin"),
         {"FEAT", "EPSV", "STOR a.bin"}},
        {"auto, EPSV not listed", epsvAuto,
         PassiveUpload(Join(Feat({"SIZE", "MDTM"}), {Peer::Expect("PASV"), Peer::PasvReply()}), "a.bin"),
         {"FEAT", "PASV", "STOR a.bin"}},
        {"auto, FEAT unknown", epsvAuto,
         PassiveUpload({Peer::Expect("FEAT"), Peer::Reply("500 Unknown command."), Peer::Expect("PASV"),
                        Peer::PasvReply()},
                       "a.bin"),
         {"FEAT", "PASV", "STOR a.bin"}},
        {"on: EPSV without FEAT", epsvOn, PassiveUpload({Peer::Expect("EPSV"), Peer::PasvReply(EpsvReply)}, "a.bin"),
         {"EPSV", "STOR a.bin"}},
        {"on: another delimiter", epsvOn,
         PassiveUpload({Peer::Expect("EPSV"), Peer::PasvReply("229 Entering Extended Passive Mode (!!!%p!)")},
                       "a.bin"),
         {"EPSV", "STOR a.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Join(Login(), c.Script), StepLimitMs);
        Session session(peer, c.Mode);
        session.Upload("a.bin", "some bytes");
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), After(c.Commands));
        EXPECT_EQ(peer.DataReceived(), "some bytes");
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
    }
}

// A server that does not know EPSV gets PASV, and for the rest of the session PASV at once;
// FEAT is asked once.
TEST(FtpExtendedPassive, AServerThatRefusesEpsvGetsPasvForTheRestOfTheSession) {
    for (const std::string refusal : {"500 'EPSV': command not understood.", "502 Command not implemented."}) {
        SCOPED_TRACE(refusal);
        const Steps first = PassiveUpload(
            Join(Feat({"EPSV"}), {Peer::Expect("EPSV"), Peer::Reply(refusal), Peer::Expect("PASV"), Peer::PasvReply()}),
            "one.bin");
        const Steps second = PassiveUpload({Peer::Expect("PASV"), Peer::PasvReply()}, "two.bin");
        Peer peer(Join(Login(), Join(first, second)), StepLimitMs);
        Session session(peer, epsvAuto);
        session.Upload("one.bin", "first");
        session.Upload("two.bin", "second");
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), After({"FEAT", "EPSV", "PASV", "STOR one.bin", "PASV", "STOR two.bin"}));
        EXPECT_EQ(peer.DataReceived(), "firstsecond");
    }
}

// Any other refusal of EPSV is the upload's error, as a refused PASV is.
TEST(FtpExtendedPassive, AnotherRefusalOfEpsvIsAReplyError) {
    Peer peer(Join(Login(), Join({Peer::Expect("EPSV"), Peer::Reply("421 Too many connections.")}, InStep())),
              StepLimitMs);
    Session session(peer, epsvOn);
    try {
        session.Upload("a.bin");
        ADD_FAILURE() << "EPSV was accepted";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 421);
    }
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), After({"EPSV", "CWD /"}));
}

// A 229 reply is read strictly: four equal delimiters, no protocol and no address, a port of
// 1..65535. Anything else is refused as a bad 227 is, before the store command.
TEST(FtpExtendedPassive, Malformed229RepliesAreRefusedWithoutAStoreCommand) {
    const std::vector<std::string> texts = {
        "229 Entering Extended Passive Mode (|||0|)",
        "229 Entering Extended Passive Mode (|||70000|)",
        "229 Entering Extended Passive Mode (|||65536|)",
        "229 Entering Extended Passive Mode (|2|::1|4021|)",
        "229 Entering Extended Passive Mode (|1|127.0.0.1|4021|)",
        "229 Entering Extended Passive Mode (||127.0.0.1|4021|)",
        "229 Entering Extended Passive Mode (||4021|)",
        "229 Entering Extended Passive Mode (|||4021)",
        "229 Entering Extended Passive Mode (4021)",
        "229 Entering Extended Passive Mode (|||4021!)",
        "229 Entering Extended Passive Mode (|||40a1|)",
        "229 Entering Extended Passive Mode (|||-4021|)",
        "229 Entering Extended Passive Mode (||| 4021|)",
        "229 Entering Extended Passive Mode (|||000004021|)",
        "229 Entering Extended Passive Mode (1114021|)",
        "229 Entering Extended Passive Mode |||4021|",
        "229 Entering Extended Passive Mode )|||4021|(",
        "229 Entering Extended Passive Mode",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Peer peer(Join(Login(), Join({Peer::Expect("EPSV"), Peer::Reply(text)}, InStep())), StepLimitMs);
        Session session(peer, epsvOn);
        try {
            session.Upload("p.bin");
            ADD_FAILURE() << "the reply was used";
        } catch (const EIdProtocolReplyError& error) {
            EXPECT_EQ(error.ReplyCode(), 229);
            EXPECT_EQ(error.Message(), "Invalid passive mode reply: " + text);
        }
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        session.Ftp->ChangeRemoteDir("/");
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), After({"EPSV", "CWD /"}));
    }
}

// OPTS UTF8 ON goes out once, right before the first command of the session that carries a
// name outside ASCII, and only when FEAT lists UTF8; a refusal is reported and ignored. The
// name itself goes out as its UTF-8 bytes either way.
TEST(FtpUtf8Names, OptsUtf8OnOnlyWhenOfferedAndNeeded) {
    const std::string cedilla = "a\xc3\xa7\xc3\xa3o.txt";  // "ação.txt"
    const std::string cwd = "CWD /fotos/informa\xc3\xa7\xc3\xb5" "es";
    struct Case {
        std::string Name;
        Steps Script;
        std::vector<std::string> Commands;
        std::vector<std::string> Statuses;
    };
    const Steps upload = PassiveUpload({Peer::Expect("PASV"), Peer::PasvReply()}, cedilla);
    const Steps secondUpload = PassiveUpload({Peer::Expect("PASV"), Peer::PasvReply()}, "plain.txt");
    const std::vector<std::string> uploadStatuses = {"Starting FTP transfer", "Transfer complete"};
    const Case cases[] = {
        {"offered",
         Join(Join(Feat({"UTF8", "EPSV"}), {Peer::Expect("OPTS UTF8 ON"), Peer::Reply("200 OK, UTF-8 enabled")}),
              Join(upload, {Peer::Expect(cwd), Peer::Reply("250 OK")})),
         {"FEAT", "OPTS UTF8 ON", "PASV", "STOR " + cedilla, cwd},
         uploadStatuses},
        {"not offered",
         Join(Feat({"SIZE"}), Join(upload, {Peer::Expect(cwd), Peer::Reply("250 OK")})),
         {"FEAT", "PASV", "STOR " + cedilla, cwd},
         uploadStatuses},
        {"refused",
         Join(Join(Feat({"UTF8"}), {Peer::Expect("OPTS UTF8 ON"), Peer::Reply("501 Not today.")}),
              Join(upload, {Peer::Expect(cwd), Peer::Reply("250 OK")})),
         {"FEAT", "OPTS UTF8 ON", "PASV", "STOR " + cedilla, cwd},
         {"The server refused UTF-8 names (501 Not today.): names go out as they are", "Starting FTP transfer",
          "Transfer complete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // An ASCII name first: nothing is asked for it.
        Peer peer(Join(Login(), Join(secondUpload, c.Script)), StepLimitMs);
        Session session(peer, epsvOff);
        session.Upload("plain.txt");
        session.Statuses.clear();
        session.Upload(cedilla);
        session.Ftp->ChangeRemoteDir("/fotos/informa\xc3\xa7\xc3\xb5" "es");
        ExpectScriptDone(peer);
        std::vector<std::string> expected = {"PASV", "STOR plain.txt"};
        expected.insert(expected.end(), c.Commands.begin(), c.Commands.end());
        EXPECT_EQ(peer.Commands(), After(expected));
        EXPECT_EQ(session.Statuses, c.Statuses);
        EXPECT_NE(peer.ControlReceived().find("STOR " + cedilla + "\r\n"), std::string::npos);
    }
}

// The login itself asks nothing, whatever its user name or password hold.
TEST(FtpUtf8Names, TheLoginAsksNothing) {
    Peer peer({Peer::Reply("220 ready"), Peer::Expect("USER jo\xc3\xa3o"), Peer::Reply("331 pw"),
               Peer::Expect("PASS se\xc3\xb1" "a"), Peer::Reply("230 in"), Peer::Expect("TYPE I"),
               Peer::Reply("200 OK"), Peer::Expect("SYST"), Peer::Reply("215 UNIX")},
              StepLimitMs);
    std::unique_ptr<TIdFTP> ftp{TComponent::Create<TIdFTP>(nullptr)};
    ftp->SetHost("127.0.0.1");
    ftp->SetPort(peer.Port());
    ftp->SetUsername("jo\xc3\xa3o");
    ftp->SetPassword("se\xc3\xb1" "a");
    ftp->SetReadTimeout(StepLimitMs * 3);
    ftp->OpenFtpSession(true, 5000);
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(),
              (std::vector<std::string>{"USER jo\xc3\xa3o", "PASS se\xc3\xb1" "a", "TYPE I", "SYST"}));
}

}  // namespace
}  // namespace morva::test

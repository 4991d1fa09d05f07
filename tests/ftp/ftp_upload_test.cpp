// Uploads of the FTP client against a scripted FTP peer on loopback: the order of
// commands, connections and replies in both modes, the store command forms, PASV parsing
// and its checks, PORT, final replies, aborts, refusals, the accept wait and its bounds,
// and the progress events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "net/core/connection_peer.h"
#include "fixtures/recording_application.h"
#include "fixtures/ftp_script.h"
#include "ftp/ftp_client.h"
#include "ftp/simple_server.h"
#include "net/observe/anti_freeze.h"

namespace morva::test {
namespace {

Steps Login() {
    return {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 pw"), Peer::Expect("PASS secret"),
            Peer::Reply("230 in"),    Peer::Expect("TYPE I"),     Peer::Reply("200 OK"), Peer::Expect("SYST"),
            Peer::Reply("215 UNIX")};
}

// A CWD after the upload: its reply must be the CWD's own, so the control connection is
// still in step.
Steps InStep() { return {Peer::Expect("CWD /"), Peer::Reply("250 Still in step.")}; }

const std::vector<std::string> LoginCommands = {"USER alice", "PASS secret", "TYPE I", "SYST"};

// A logged-in client that records statuses and work events.
struct Session {
    Session(Peer& APeer, bool APassive) {
        Ftp->SetHost("127.0.0.1");
        Ftp->SetPort(APeer.Port());
        Ftp->SetUsername("alice");
        Ftp->SetPassword("secret");
        Ftp->SetPassive(APassive);
        Ftp->SetSendBufferSize(4096);
        Ftp->SetReadTimeout(StepLimitMs * 3);
        Ftp->SetAcceptTimeout(StepLimitMs * 3);
        Ftp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Statuses.push_back(AText); };
        Ftp->OnWorkBegin = [this](TComponent* ASender, TWorkMode AMode, std::int64_t AMax) {
            if (!FromDataChannel(ASender)) ++ForeignSenders;
            EXPECT_EQ(AMode, wmWrite);
            Work.push_back("begin " + std::to_string(AMax));
        };
        Ftp->OnWork = [this](TComponent* ASender, TWorkMode, std::int64_t ACount) {
            if (!FromDataChannel(ASender)) ++ForeignSenders;
            Work.push_back(std::to_string(ACount));
            if (OnProgress) OnProgress(ACount);
        };
        Ftp->OnWorkEnd = [this](TComponent* ASender, TWorkMode) {
            if (!FromDataChannel(ASender)) ++ForeignSenders;
            Work.push_back("end");
        };
        Ftp->OpenFtpSession(true, 5000);
        Statuses.clear();
    }

    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::string> Statuses;
    std::vector<std::string> Work;
    // Each work event came from the running upload's data connection.
    bool FromDataChannel(TComponent* ASender) const {
        return ASender != nullptr && ASender == Ftp->TransferChannel() && ASender != Ftp.get();
    }
    int ForeignSenders = 0;
    std::function<void(std::int64_t)> OnProgress;
};

std::vector<std::string> After(const std::vector<std::string>& ALines) {
    std::vector<std::string> all = LoginCommands;
    all.insert(all.end(), ALines.begin(), ALines.end());
    return all;
}

// The passive order: PASV, 227, the store command, the data connection, and only then the
// preliminary reply (the peer accepts before it sends 150).
TEST(FtpUpload, PassiveUploadOrderDataAndProgress) {
    Peer peer(Join(Login(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR up.bin"), Peer::AcceptData(),
                             Peer::Reply("150 Go ahead."), Peer::ReadData(), Peer::Reply("226 Done.")}),
              StepLimitMs);
    Session session(peer, true);
    const std::string content = Payload(10000);
    TMemoryStream source;
    source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
    source.SetPosition(0);
    session.Ftp->StoreData(source, "up.bin");
    ExpectScriptDone(peer);

    EXPECT_EQ(peer.Commands(), After({"PASV", "STOR up.bin"}));
    EXPECT_TRUE(peer.DataReceived() == content);
    EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
    EXPECT_EQ(session.Work, (std::vector<std::string>{"begin 10000", "4096", "8192", "10000", "end"}));
    EXPECT_EQ(session.ForeignSenders, 0);
    EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
    EXPECT_FALSE(session.Ftp->TransferAborted());
}

// The active order: PORT, 200, the store command, 125/150, and then the server's connection
// to the announced address; the data comes from the file's start.
TEST(FtpUpload, ActiveUploadOrderPortLineAndProgress) {
    Peer peer(Join(Login(), {Peer::Expect("PORT "), Peer::Reply("200 PORT OK."), Peer::Expect("STOR up.bin"),
                             Peer::Reply("125 Data connection already open."), Peer::ConnectData(), Peer::ReadData(),
                             Peer::Reply("226 Done.")}),
              StepLimitMs);
    Session session(peer, false);
    std::string localIP, remoteIP;
    int localPort = 0;
    session.Ftp->OnWorkBegin = [&](TComponent* ASender, TWorkMode, std::int64_t) {
        auto* listener = dynamic_cast<TIdSimpleServer*>(ASender);
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(listener, session.Ftp->TransferChannel());
        localIP = listener->Binding()->IP();
        localPort = listener->Binding()->Port();
        remoteIP = listener->Binding()->RemoteIP();
    };
    const std::string content = Payload(5000);
    TMemoryStream source;
    source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));  // left at its end
    session.Ftp->StoreData(source, "up.bin");
    ExpectScriptDone(peer);

    ASSERT_GT(localPort, 0);
    EXPECT_EQ(localIP, "127.0.0.1");
    EXPECT_EQ(remoteIP, "127.0.0.1");
    const std::string port = "PORT 127,0,0,1," + std::to_string(localPort / 256) + "," + std::to_string(localPort % 256);
    EXPECT_EQ(peer.Commands(), After({port, "STOR up.bin"}));
    EXPECT_TRUE(peer.DataReceived() == content);
    EXPECT_EQ(session.Work, (std::vector<std::string>{"4096", "5000", "end"}));
    EXPECT_EQ(session.ForeignSenders, 0);
    EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
    EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
}

TEST(FtpUpload, PortLineForAnAddressAndPort) {
    Peer peer(Join(Login(), {Peer::Expect("PORT "), Peer::Reply("200 OK")}), StepLimitMs);
    Session session(peer, false);
    TIdSocketHandle handle;
    handle.SetIP("192.0.2.7");
    handle.SetPort(1045);
    session.Ftp->SendPortCommand(handle);
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands().back(), "PORT 192,0,2,7,4,21");
}

TEST(FtpUpload, StoreCommandForms) {
    struct Case {
        std::string Name;
        bool Append;
        std::string Line;
    };
    const std::vector<Case> cases = {
        {"new.bin", false, "STOR new.bin"},
        {"log.txt", true, "APPE log.txt"},
        {"", false, "STOU "},
        {"", true, "STOU "},
        {"a name with spaces.txt", false, "STOR a name with spaces.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        Peer peer(Join(Login(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect(c.Line), Peer::AcceptData(),
                                 Peer::Reply("150 OK"), Peer::ReadData(), Peer::Reply("226 Done.")}),
                  StepLimitMs);
        Session session(peer, true);
        TMemoryStream source;
        source.WriteBuffer("abc", 3);
        source.SetPosition(0);
        session.Ftp->StoreData(source, c.Name, c.Append);
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands().back(), c.Line);
        EXPECT_EQ(peer.DataReceived(), "abc");
    }
}

// The PASV reply's port is used; the data connection goes to the control connection's peer
// whatever address the reply names.
TEST(FtpUpload, PassiveRepliesThatAreUsed) {
    const std::vector<std::string> forms = {
        "227 Entering Passive Mode (127,0,0,1,%1,%2)",
        "227 Entering Passive Mode (127,0,0,1,%1,%2).",
        "227 Entering Passive Mode 127,0,0,1,%1,%2",
        "227   127,0,0,1,%1,%2   ",
        "227 Entering Passive Mode (127,0,0,9,%1,%2)",
        "227 Entering Passive Mode (127,000,0,001,%1,%2)",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        TLoopbackListener data;  // 127.0.0.1 only: a connect to any other address is refused
        std::string text = form;
        text.replace(text.find("%1"), 2, std::to_string(data.Port() / 256));
        text.replace(text.find("%2"), 2, std::to_string(data.Port() % 256));
        int fd = -1;
        std::string received;
        Peer peer(Join(Login(), {Peer::Expect("PASV"), Peer::Reply(text), Peer::Expect("STOR p.bin"),
                                 Peer::Do([&] {
                                     fd = data.Accept(StepLimitMs);
                                     if (fd < 0) throw std::runtime_error("no data connection");
                                 }),
                                 Peer::Reply("150 OK"), Peer::Do([&] {
                                     received = ReadAll(fd, StepLimitMs);
                                     CloseFd(fd);
                                 }),
                                 Peer::Reply("226 Done.")}),
                  StepLimitMs);
        Session session(peer, true);
        TMemoryStream source;
        source.WriteBuffer("data", 4);
        source.SetPosition(0);
        EXPECT_NO_THROW(session.Ftp->StoreData(source, "p.bin"));
        ExpectScriptDone(peer);
        EXPECT_EQ(received, "data");
    }
}

// A PASV reply that names no usable port, or has other than six fields, is refused before
// any connect; the store command is not sent and the session goes on.
TEST(FtpUpload, PassiveRepliesThatAreRefused) {
    const std::vector<std::string> texts = {
        "227 Entering Passive Mode (127,0,0,1,256,1)",
        "227 Entering Passive Mode (127,0,0,1,0,0)",
        "227 Entering Passive Mode (127,0,0,1,4)",
        "227 Entering Passive Mode (127,0,0,1,a,1)",
        "227 Entering Passive Mode (127,0,0,1,-4,21)",
        "227 Entering Passive Mode (127,0,0,1, 4,21)",
        "227 Entering Passive Mode (127,0,0,1000,4,21)",
        "227 Entering Passive Mode (127,0,0,1,99999999999,1)",
        "227 Entering Passive Mode",
        "227 Entering Passive Mode )127,0,0,1,4,21(",
        "227 Entering Passive Mode (127,0,0,1,4,21,99)",
        "227 Entering Passive Mode (127,0,0,1,4,21,)",
        "227 Entering Passive Mode 10,0,0,7,127,0,0,1,4,21",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Peer peer(Join(Login(), Join({Peer::Expect("PASV"), Peer::Reply(text)}, InStep())), StepLimitMs);
        Session session(peer, true);
        TMemoryStream source;
        source.WriteBuffer("data", 4);
        try {
            session.Ftp->StoreData(source, "p.bin");
            ADD_FAILURE() << "the reply was used";
        } catch (const EIdProtocolReplyError& error) {
            EXPECT_EQ(error.ReplyCode(), 227);
            EXPECT_EQ(error.Message(), "Invalid passive mode reply: " + text);
        }
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        session.Ftp->ChangeRemoteDir("/");
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), After({"PASV", "CWD /"}));
    }
}

TEST(FtpUpload, PassiveRefusedIsAReplyError) {
    Peer peer(Join(Login(), Join({Peer::Expect("PASV"), Peer::Reply("502 Passive mode not allowed.")}, InStep())),
              StepLimitMs);
    Session session(peer, true);
    TMemoryStream source;
    try {
        session.Ftp->StoreData(source, "p.bin");
        ADD_FAILURE() << "PASV was accepted";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 502);
        EXPECT_EQ(error.Message(), "Passive mode not allowed.\r\n");
    }
    EXPECT_EQ(session.Statuses.back(), "Transfer complete");
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
}

// Final replies in both modes: accepted ones, the 426/450 pairs that mean an abort by the
// server, and refused ones. The session stays in step in every case.
TEST(FtpUpload, FinalReplies) {
    struct Case {
        std::vector<std::string> Replies;
        bool Aborted;
        int ErrorCode;  // 0: no error
    };
    const std::vector<Case> cases = {
        {{"226 Transfer complete."}, false, 0},
        {{"225 Closing data connection."}, false, 0},
        {{"250 Requested file action okay."}, false, 0},
        {{"426 Connection closed; transfer aborted.", "226 Abort successful."}, true, 0},
        {{"450 File busy.", "225 Abort done."}, true, 0},
        {{"552 Exceeded storage allocation."}, false, 552},
        {{"426 Transfer aborted.", "550 Strange."}, true, 550},
    };
    for (bool passive : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(passive ? "passive " : "active ") + c.Replies.front());
            Steps transfer = DataConnectionOpened(passive, "STOR f");
            transfer.push_back(Peer::ReadData());
            for (const std::string& reply : c.Replies) transfer.push_back(Peer::Reply(reply));
            Peer peer(Join(Login(), Join(transfer, InStep())), StepLimitMs);
            Session session(peer, passive);
            TMemoryStream source;
            source.WriteBuffer("xyz", 3);
            source.SetPosition(0);
            int code = 0;
            try {
                session.Ftp->StoreData(source, "f");
            } catch (const EIdProtocolReplyError& error) {
                code = error.ReplyCode();
            }
            EXPECT_EQ(code, c.ErrorCode);
            EXPECT_EQ(session.Ftp->TransferAborted(), c.Aborted);
            std::vector<std::string> statuses{"Starting FTP transfer", "Transfer complete"};
            if (c.Aborted && c.ErrorCode == 0) statuses.push_back("Transfer aborted");
            EXPECT_EQ(session.Statuses, statuses);
            session.Ftp->ChangeRemoteDir("/");
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.DataReceived(), "xyz");
        }
    }
}

TEST(FtpUpload, RefusedStoreCommandCarriesTheServersText) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Steps transfer = passive ? Steps{Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR secret.txt"),
                                         Peer::AcceptData(), Peer::Reply("550 Permission denied."), Peer::CloseData()}
                                 : Steps{Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("STOR secret.txt"),
                                         Peer::Reply("550 Permission denied.")};
        Peer peer(Join(Login(), Join(transfer, InStep())), StepLimitMs);
        Session session(peer, passive);
        TMemoryStream source;
        source.WriteBuffer("xyz", 3);
        try {
            session.Ftp->StoreData(source, "secret.txt");
            ADD_FAILURE() << "STOR was accepted";
        } catch (const EIdProtocolReplyError& error) {
            EXPECT_EQ(error.ReplyCode(), 550);
            EXPECT_EQ(error.Message(), "Permission denied.\r\n");
        }
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        session.Ftp->ChangeRemoteDir("/");
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.DataReceived(), "");
    }
}

TEST(FtpUpload, RefusedPortSendsNoStoreCommand) {
    Peer peer(Join(Login(), Join({Peer::Expect("PORT "), Peer::Reply("500 PORT not allowed.")}, InStep())),
              StepLimitMs);
    Session session(peer, false);
    TMemoryStream source;
    try {
        session.Ftp->StoreData(source, "f");
        ADD_FAILURE() << "PORT was accepted";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 500);
    }
    EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
    ASSERT_EQ(peer.Commands().size(), LoginCommands.size() + 2);
    EXPECT_EQ(peer.Commands().back(), "CWD /");
}

TEST(FtpUpload, EmptyFileOpensAndClosesTheDataConnection) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Steps transfer = DataConnectionOpened(passive, "STOR empty");
        // ReadData ends only when the client closes the data connection.
        transfer.insert(transfer.end(), {Peer::ReadData(), Peer::Reply("226 Done.")});
        Peer peer(Join(Login(), transfer), StepLimitMs);
        Session session(peer, passive);
        char path[] = "/tmp/morva-empty-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        session.Ftp->UploadFile(path, "empty");
        std::remove(path);
        ExpectScriptDone(peer);
        EXPECT_EQ(session.Work, (std::vector<std::string>{"begin 0", "end"}));
        EXPECT_EQ(peer.DataReceived(), "");
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
    }
}

TEST(FtpUpload, MissingLocalFileFailsBeforeAnything) {
    Peer peer(Join(Login(), InStep()), StepLimitMs);
    Session session(peer, false);
    EXPECT_THROW(session.Ftp->UploadFile("/nonexistent/morva/file.bin", "file.bin"), EFOpenError);
    EXPECT_TRUE(session.Statuses.empty());
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), After({"CWD /"}));
}

// An abort from the progress handler: the failing write after it ends the data, both final
// replies are read, "Transfer aborted" follows "Transfer complete", and the next command
// gets its own reply whatever pair the server sent.
TEST(FtpUpload, AbortFromTheProgressHandler) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"426 Transfer aborted.", "226 Abort successful."},
        {"426 Transfer aborted.", "451 Transfer aborted."},
        {"226 Transfer complete.", "225 ABOR accepted."},
        {"450 Aborted.", "225 OK"},
    };
    for (bool passive : {false, true}) {
        for (const auto& [first, second] : pairs) {
            SCOPED_TRACE(std::string(passive ? "passive " : "active ") + first + " / " + second);
            Steps transfer = DataConnectionOpened(passive, "STOR big");
            transfer.insert(transfer.end(), {Peer::ReadData(), Peer::Expect("ABOR"), Peer::Reply(first),
                                             Peer::Reply(second)});
            Peer peer(Join(Login(), Join(transfer, InStep())), StepLimitMs);
            Session session(peer, passive);
            const std::string content = Payload(1 << 20);
            TMemoryStream source;
            source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
            source.SetPosition(0);
            session.OnProgress = [&](std::int64_t ACount) {
                if (ACount == 8192) session.Ftp->AbortTransfer();
            };
            EXPECT_NO_THROW(session.Ftp->StoreData(source, "big"));
            EXPECT_TRUE(session.Ftp->TransferAborted());
            EXPECT_EQ(session.Statuses,
                      (std::vector<std::string>{"Starting FTP transfer", "Transfer complete", "Transfer aborted"}));
            EXPECT_EQ(session.Work.back(), "end");
            EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
            session.Ftp->ChangeRemoteDir("/");
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.DataReceived().size(), 8192u);
        }
    }
}

// After an abort both replies are read before either is judged: a refused ABOR raises, yet
// the session stays in step.
TEST(FtpUpload, AbortWithARefusedAborReplyStaysInStep) {
    Peer peer(Join(Login(), Join({Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR big"), Peer::AcceptData(),
                                  Peer::Reply("150 OK"), Peer::ReadData(), Peer::Expect("ABOR"),
                                  Peer::Reply("226 Transfer complete."), Peer::Reply("502 ABOR not implemented.")},
                                 InStep())),
              StepLimitMs);
    Session session(peer, true);
    const std::string content = Payload(100000);
    TMemoryStream source;
    source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
    source.SetPosition(0);
    session.OnProgress = [&](std::int64_t) { session.Ftp->AbortTransfer(); };
    try {
        session.Ftp->StoreData(source, "big");
        ADD_FAILURE() << "the refused ABOR went unnoticed";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 502);
    }
    EXPECT_TRUE(session.Ftp->TransferAborted());
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
}

// Where transfers follow (a job's), a small passive upload's data and its end go as soon as
// the data connection is up, before the 150: a peer that answers only once it has read the
// data to its end is served. A refusal still says why, an abort still reads every reply owed,
// and either way the session stays in step; a larger upload waits for the 150 as ever.
TEST(FtpUpload, WhereTransfersFollowASmallUploadsDataGoesBeforeItsFirstReply) {
    struct TCase {
        const char* Name;
        std::size_t Bytes;
        Steps Server;           // after STOR
        int Refusal;            // the reply code raised; 0: none
        bool Abort;             // Abortar at the first bytes
        bool Cut = false;       // the server ended the transfer
    };
    const std::vector<TCase> cases = {
        {"taken", 10000, {Peer::AcceptData(), Peer::ReadData(), Peer::Reply("150 Ok"), Peer::Reply("226 Done.")}, 0,
         false},
        {"at the limit", static_cast<std::size_t>(TIdFTP::EarlyDataLimit),
         {Peer::AcceptData(), Peer::ReadData(), Peer::Reply("150 Ok"), Peer::Reply("226 Done.")}, 0, false},
        {"refused, the connection never taken", 10000, {Peer::Reply("553 Could not create file.")}, 553, false},
        {"refused, then reset", 10000, {Peer::AcceptData(), Peer::ResetData(), Peer::Reply("553 Could not create file.")},
         553, false},
        // The write fails on the reset (an error), or the data went before it (the 426 ends the
        // transfer); either way the session stays in step.
        {"taken, then reset at once", 10000,
         {Peer::AcceptData(), Peer::Reply("150 Ok"), Peer::ResetData(), Peer::Reply("426 Connection reset.")}, 0,
         false, true},
        {"aborted", 10000,
         {Peer::AcceptData(), Peer::ReadData(), Peer::Reply("150 Ok"), Peer::Expect("ABOR"),
          Peer::Reply("426 Transfer aborted."), Peer::Reply("226 Abort successful.")},
         0, true},
        {"aborted, the command refused", 10000,
         {Peer::Reply("553 Could not create file."), Peer::Expect("ABOR"), Peer::Reply("225 No transfer to abort.")},
         553, true},
        {"above the limit", static_cast<std::size_t>(TIdFTP::EarlyDataLimit) + 1,
         {Peer::AcceptData(), Peer::Reply("150 Ok"), Peer::ReadData(), Peer::Reply("226 Done.")}, 0, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Join(Login(), Join(Join({Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR up.bin")},
                                          c.Server),
                                     InStep())),
                  StepLimitMs);
        Session session(peer, true);
        session.Ftp->SetTransfersFollow(true);
        const std::string content = Payload(c.Bytes);
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        source.SetPosition(0);
        if (c.Abort) session.OnProgress = [&](std::int64_t) { session.Ftp->AbortTransfer(); };
        int code = 0;
        bool reset = false;
        try {
            session.Ftp->StoreData(source, "up.bin");
        } catch (const EIdProtocolReplyError& error) {
            code = error.ReplyCode();
        } catch (const EIdSocketError&) {
            reset = true;
        }
        EXPECT_EQ(code, c.Refusal);
        EXPECT_EQ(reset || (c.Cut && session.Ftp->TransferAborted()), c.Cut);
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        session.Ftp->ChangeRemoteDir("/");
        ExpectScriptDone(peer);
        if (c.Refusal == 0 && !c.Cut) {
            if (c.Abort)
                EXPECT_TRUE(session.Ftp->TransferAborted());
            else
                EXPECT_TRUE(peer.DataReceived() == content);
        }
    }
}

// A failed write without an abort is an error, never a success.
TEST(FtpUpload, DataConnectionClosedByTheServerIsAnError) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Steps transfer = DataConnectionOpened(passive, "STOR big");
        transfer.insert(transfer.end(), {Peer::ReadData(4096), Peer::CloseData(),
                                         Peer::Reply("426 Connection closed; transfer aborted.")});
        const std::string content = Payload(64 << 20);  // before the peer's clock runs
        Peer peer(Join(Login(), Join(transfer, InStep())), StepLimitMs);
        Session session(peer, passive);
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        source.SetPosition(0);
        EXPECT_THROW(session.Ftp->StoreData(source, "big"), EIdException);
        EXPECT_FALSE(session.Ftp->TransferAborted());
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        EXPECT_EQ(session.Work.back(), "end");
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        session.Ftp->ChangeRemoteDir("/");  // the 426 was read with the upload
        ExpectScriptDone(peer);
    }
}

// A data connection reset by the server is reported as the reset that it is, in both modes.
TEST(FtpUpload, DataConnectionResetByTheServerSaysSo) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Steps transfer = DataConnectionOpened(passive, "STOR big");
        transfer.insert(transfer.end(), {Peer::ReadData(4096), Peer::ResetData()});
        Peer peer(Join(Login(), transfer), StepLimitMs);
        Session session(peer, passive);
        const std::string content = Payload(16 << 20);
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        source.SetPosition(0);
        try {
            session.Ftp->StoreData(source, "big");
            ADD_FAILURE() << "the upload succeeded";
        } catch (const EIdSocketError& error) {
            EXPECT_EQ(error.SocketErrorCode(), 10054);
            EXPECT_EQ(error.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
        }
        EXPECT_EQ(session.Work.back(), "end");
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        ExpectScriptDone(peer);
    }
}

// A local file cut short while it is uploaded ends the upload with an error that says so;
// what was read of it has been sent. The file is large enough, and cut far enough in, that
// the cut lies beyond what the upload has read of it when the cut is made.
TEST(FtpUpload, LocalFileCutShortDuringTheUploadIsAnError) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Steps transfer = DataConnectionOpened(passive, "STOR cut.bin");
        // The server sees only an end of data and reports the transfer complete.
        transfer.insert(transfer.end(), {Peer::ReadData(), Peer::Reply("226 Transfer complete.")});
        Peer peer(Join(Login(), Join(transfer, InStep())), StepLimitMs);
        Session session(peer, passive);
        char path[] = "/tmp/morva-cut-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const std::string content = Payload(1 << 20);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        constexpr std::size_t cut = 601000;
        session.OnProgress = [&](std::int64_t ACount) {
            if (ACount == 8192) {
                ASSERT_EQ(truncate(path, cut), 0);
            }
        };
        try {
            session.Ftp->UploadFile(path, "cut.bin");
            ADD_FAILURE() << "the upload succeeded";
        } catch (const EIdNoDataToRead& error) {
            EXPECT_EQ(error.Message(), "No data to read: the source ended after 601000 of its 1048576 bytes.");
        }
        std::remove(path);
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        session.OnProgress = nullptr;
        session.Ftp->ChangeRemoteDir("/");  // the 226 was read with the failed upload
        ExpectScriptDone(peer);
        EXPECT_TRUE(peer.DataReceived() == content.substr(0, cut)) << peer.DataReceived().size() << " bytes";
    }
}

// A data socket lost without ABOR is an error as well: only our own abort makes the failed
// write the end of the data.
TEST(FtpUpload, DataSocketLostWithoutAbortIsAnError) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        Steps transfer = DataConnectionOpened(passive, "STOR big");
        transfer.insert(transfer.end(), {Peer::ReadData(), Peer::Reply("226 Transfer complete.")});
        Peer peer(Join(Login(), Join(transfer, InStep())), StepLimitMs);
        Session session(peer, passive);
        const std::string content = Payload(100000);
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        source.SetPosition(0);
        session.OnProgress = [&](std::int64_t) { session.Ftp->TransferChannel()->DropSocket(); };
        EXPECT_THROW(session.Ftp->StoreData(source, "big"), EIdException);
        EXPECT_FALSE(session.Ftp->TransferAborted());
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        session.OnProgress = nullptr;
        session.Ftp->ChangeRemoteDir("/");  // not the stale "226 Transfer complete."
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.DataReceived().size(), 4096u);
    }
}

TEST(FtpUpload, TransferTypeCannotChangeDuringAnUpload) {
    Peer peer(Join(Login(), Join({Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR f"), Peer::AcceptData(),
                                  Peer::Reply("150 OK"), Peer::ReadData(), Peer::Reply("226 Done.")},
                                 InStep())),
              StepLimitMs);
    Session session(peer, true);
    session.OnProgress = [&](std::int64_t) { session.Ftp->SetTransferType(ftASCII); };
    TMemoryStream source;
    source.WriteBuffer("xyz", 3);
    source.SetPosition(0);
    session.Ftp->StoreData(source, "f");
    EXPECT_EQ(session.Ftp->TransferType(), ftBinary);
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), After({"PASV", "STOR f", "CWD /"}));
}

// The wait for the server's data connection ends with a clear error when the server never
// connects.
TEST(FtpUpload, ActiveWaitForTheServerTimesOut) {
    Peer peer(Join(Login(), Join({Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("STOR f"),
                                  Peer::Reply("150 Opening data connection."),
                                  Peer::Reply("425 Can't open data connection.")},
                                 InStep())),
              StepLimitMs);
    Session session(peer, false);
    session.Ftp->SetAcceptTimeout(300);
    TMemoryStream source;
    source.WriteBuffer("xyz", 3);
    const auto start = std::chrono::steady_clock::now();
    try {
        session.Ftp->StoreData(source, "f");
        ADD_FAILURE() << "the upload did not time out";
    } catch (const EIdAcceptTimeout& error) {
        EXPECT_STREQ(error.what(), "Accept timed out.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(StepLimitMs / 1000));
    EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
    EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
    session.Ftp->ChangeRemoteDir("/");  // not the stale 425
    ExpectScriptDone(peer);
}

// After a failed data phase the server owes the store command's replies. One that never
// sends them, or sends only the preliminary one, loses the connection within a few seconds
// so that the next command reconnects instead of reading a stale reply; the upload's own
// error is the one reported.
TEST(FtpUpload, AServerThatOwesTheStoreRepliesAfterAFailedDataPhaseLosesTheConnection) {
    struct Case {
        std::string Name;
        bool Passive;
        Steps Transfer;
        std::string Error;
    };
    const Case cases[] = {
        {"accept time-out, silent",
         false,
         {Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("STOR f"), Peer::Reply("150 OK")},
         "Accept timed out."},
        {"data closed, silent", true, Join(DataConnectionOpened(true, "STOR f"), {Peer::CloseData()}), ""},
        {"data closed, then a preliminary reply again", true,
         Join(DataConnectionOpened(true, "STOR f"), {Peer::CloseData(), Peer::Reply("150 Still here.")}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Join(Login(), Join(c.Transfer, Join({Peer::AcceptControl()}, Login()))), StepLimitMs);
        Session session(peer, c.Passive);
        session.Ftp->SetAcceptTimeout(300);
        const std::string content = Payload(8 << 20);
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        const auto start = std::chrono::steady_clock::now();
        const std::string error = AnyErrorText([&] { session.Ftp->StoreData(source, "f"); });
        EXPECT_NE(error, "no error");
        if (!c.Error.empty()) {
            EXPECT_EQ(error, c.Error);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
        EXPECT_FALSE(session.Ftp->IsConnectionOpen());
        EXPECT_EQ(session.Statuses.back(), "Disconnected.");
        session.Ftp->OpenFtpSession(true, 5000);  // the window reconnects a closed session
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), 2);
    }
}

// An abort while the listener waits for the server (here from the message pump, as a
// window handler would run) ends the wait at once; both replies are read.
TEST(FtpUpload, AbortEndsTheActiveWaitAtOnce) {
    TRecordingApplication application;
    TIdAntiFreeze pump(nullptr);
    Peer peer(Join(Login(), Join({Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("STOR f"),
                                  Peer::Reply("150 Opening data connection."), Peer::Expect("ABOR"),
                                  Peer::Reply("425 Can't open data connection."), Peer::Reply("226 ABOR successful.")},
                                 InStep())),
              StepLimitMs);
    Session session(peer, false);
    bool aborted = false;
    application.OnPump = [&] {
        auto* listener = dynamic_cast<TIdSimpleServer*>(session.Ftp->TransferChannel());
        if (!aborted && listener && listener->ListenerOpen() && session.Ftp->LastReply().NumericCode() == 150) {
            aborted = true;
            session.Ftp->AbortTransfer();
        }
    };
    TMemoryStream source;
    source.WriteBuffer("xyz", 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(session.Ftp->StoreData(source, "f"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(StepLimitMs / 1000));
    application.OnPump = nullptr;
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(session.Ftp->TransferAborted());
    EXPECT_EQ(session.Statuses.back(), "Transfer aborted");
    session.Ftp->ChangeRemoteDir("/");
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.DataReceived(), "");
}

// Window handlers run inside the pump while an upload waits further up the stack. One
// that frees the FTP component (here by freeing its owner, as closing the window does)
// ends the upload with an error at once, and the component is destroyed only after the
// upload has left it; one that starts a second upload on the same session is refused
// before anything is sent. Each waiting phase: a connect, the active-mode wait, a send
// that the server does not read, the final reply.
TEST(FtpUpload, HandlersInsideThePumpCanFreeTheComponentButNotNestAnUpload) {
    struct Phase {
        std::string Name;
        bool Passive;
        Steps Transfer;
        std::int64_t Size;
    };
    const Phase phases[] = {
        {"active-mode wait", false,
         {Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("STOR f"), Peer::Reply("150 OK"),
          Peer::Pause(1500)},
         10},
        {"send not read", true, Join(DataConnectionOpened(true, "STOR f"), {Peer::Pause(1500)}), 64 << 20},
        {"final reply", true,
         Join(DataConnectionOpened(true, "STOR f"), {Peer::ReadData(), Peer::Pause(1500), Peer::Reply("226 Done.")}),
         10},
    };
    for (const Phase& phase : phases) {
        for (bool nest : {false, true}) {
            SCOPED_TRACE(phase.Name + (nest ? ", nested upload" : ", free"));
            TRecordingApplication application;
            TIdAntiFreeze pump(nullptr);
            pump.SetIdleTimeOut(20);
            pump.SetOnlyWhenIdle(false);
            const std::string content = Payload(static_cast<std::size_t>(phase.Size));  // before the peer's clock runs
            Peer peer(Join(Login(), phase.Transfer), StepLimitMs);
            auto owner = std::make_unique<TComponent>(nullptr);
            auto* ftp = TComponent::Create<TIdFTP>(owner.get());
            ftp->SetHost("127.0.0.1");
            ftp->SetPort(peer.Port());
            ftp->SetUsername("alice");
            ftp->SetPassword("secret");
            ftp->SetPassive(phase.Passive);
            ftp->SetReadTimeout(StepLimitMs * 3);
            ftp->SetAcceptTimeout(2000);
            int statusesAfterFree = 0;
            bool freed = false;
            ftp->OnStatus = [&](TComponent*, TIdStatus, const std::string&) { statusesAfterFree += freed; };
            ftp->OpenFtpSession(true, 5000);

            TMemoryStream source;
            source.WriteBuffer(content.data(), phase.Size);
            std::string nestedError;
            const int firstPump = application.PumpCalls;
            application.OnPump = [&] {
                if (application.PumpCalls != firstPump + 10) return;
                if (nest) {
                    TMemoryStream other;
                    other.WriteBuffer("x", 1);
                    nestedError = AnyErrorText([&] { ftp->StoreData(other, "g"); });
                } else {
                    freed = true;
                    owner.reset();
                }
            };
            const auto start = std::chrono::steady_clock::now();
            const std::string error = AnyErrorText([&] { ftp->StoreData(source, "f"); });
            application.OnPump = nullptr;
            if (nest) {
                EXPECT_EQ(nestedError, "A call is already in progress on this connection.");
                if (phase.Name == "final reply") {
                    EXPECT_EQ(error, "no error");
                }
                // Nothing of the refused upload reached the server.
                const std::vector<std::string> commands = peer.Commands();
                EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                        [](const std::string& ACommand) { return ACommand.rfind("STOR", 0) == 0; }),
                          1);
            } else {
                EXPECT_NE(error, "no error");
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
                EXPECT_EQ(statusesAfterFree, 0);  // no event reaches the freed owner's handlers
            }
        }
    }
}

// A connection to the active-mode listener from an address other than the server's is
// closed at once; the server's own connection then gets the data.
TEST(FtpUpload, ActiveListenerRejectsAStranger) {
    Peer* self = nullptr;
    std::string strangerGot = "not run";
    Peer peer(Join(Login(), {Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("STOR f"),
                             Peer::Reply("150 OK"), Peer::Do([&] {
                                 // ends when the client closes it
                                 strangerGot = StrangerReadsFromPort(self->Commands(), StepLimitMs);
                             }),
                             Peer::ConnectData(), Peer::ReadData(), Peer::Reply("226 Done.")}),
              StepLimitMs);
    self = &peer;
    Session session(peer, false);
    TMemoryStream source;
    source.WriteBuffer("for the server only", 19);
    session.Ftp->StoreData(source, "f");
    ExpectScriptDone(peer);
    EXPECT_EQ(strangerGot, "");
    EXPECT_EQ(peer.DataReceived(), "for the server only");
}

}  // namespace
}  // namespace morva::test

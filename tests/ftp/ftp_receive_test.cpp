// Downloads, listings and resumed transfers of the FTP client against a scripted FTP peer on
// loopback, in both modes: the order of commands, connections and replies, the bytes and
// where they land, read progress, REST, listing lines and their size limit, aborts, a data
// connection cut by the server, refusals, and the passive address that is not trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "ftp/ftp_client.h"
#include "fixtures/ftp_script.h"

namespace morva::test {
namespace {

const char* ModeName(bool APassive) { return APassive ? "passive" : "active"; }

// The server sends the bytes, closes the data connection and confirms.
Steps Sends(const std::string& ABytes) {
    // Closing the data connection is what marks the end of the file, so it comes before the 226.
    // An empty ABytes gives a transfer that opens and closes without a byte.
    return {Peer::WriteData(ABytes), Peer::CloseData(), Peer::Reply("226 Transfer complete.")};
}

// A NOOP after the transfer: its own reply must come back, so the session is still in step.
Steps InStep() { return {Peer::Expect("NOOP"), Peer::Reply("200 Still in step.")}; }

// Nothing but the 220, because Session opens without a login. Each script can then go straight on
// to the commands of its transfer.
Steps Greeting() { return {Peer::Reply("220 ready")}; }

// A client connected to the peer without login that records statuses and work events.
struct Session {
    // The peer must already exist, since its port is read here. The handlers capture this, so a
    // Session has to stay where it was built: a copy or a move would leave them writing to the old
    // object.
    Session(Peer& APeer, bool APassive) {
        Ftp->SetHost("127.0.0.1");
        Ftp->SetPort(APeer.Port());
        Ftp->SetPassive(APassive);
        Ftp->SetRecvBufferSize(8192);
        // Three times the limit the tests give the peer, so that the client does not give up first
        // while a single step of the script is still within its time.
        Ftp->SetReadTimeout(StepLimitMs * 3);
        Ftp->SetAcceptTimeout(StepLimitMs * 3);
        Ftp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Statuses.push_back(AText); };
        Ftp->OnWorkBegin = [this](TComponent* ASender, TWorkMode AMode, std::int64_t AMax) {
            Check(ASender, AMode);
            Work.push_back("begin " + std::to_string(AMax));
        };
        Ftp->OnWork = [this](TComponent* ASender, TWorkMode AMode, std::int64_t ACount) {
            Check(ASender, AMode);
            Totals.push_back(ACount);
            // The hook runs after the total is stored and inside the running transfer, which is
            // what lets a test call AbortTransfer in the middle of RetrieveData.
            if (OnProgress) OnProgress(ACount);
        };
        Ftp->OnWorkEnd = [this](TComponent* ASender, TWorkMode AMode) {
            Check(ASender, AMode);
            Work.push_back("end");
        };
        Ftp->OpenFtpSession(false, 5000);
        // Connecting may report statuses of its own. Dropping them lets the tests compare Statuses
        // with the exact messages of the transfer.
        Statuses.clear();
    }
    // Every work event comes from the running transfer's data connection, as read work.
    void Check(TComponent* ASender, TWorkMode AMode) {
        // The null check is needed on its own: outside a transfer TransferChannel() is null too,
        // and a null sender would then pass as a match. Wrong events are counted here, and a test
        // has to compare WrongEvents with 0 for them to matter.
        if (ASender == nullptr || ASender != Ftp->TransferChannel() || AMode != ExpectedMode) ++WrongEvents;
    }
    // The running totals rise and end at ATotal.
    void ExpectTotalsUpTo(std::int64_t ATotal) const {
        // Starting from 0 with a strict comparison means that a first total of 0 or a repeated
        // total fails. If no event came at all, last stays 0 and the final check fails for any
        // ATotal above 0.
        std::int64_t last = 0;
        for (std::int64_t total : Totals) {
            EXPECT_GT(total, last);
            last = total;
        }
        EXPECT_EQ(last, ATotal);
    }

    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::string> Statuses;
    std::vector<std::string> Work;
    std::vector<std::int64_t> Totals;
    // Set to wmWrite before an upload starts; otherwise each of its work events counts as wrong.
    TWorkMode ExpectedMode = wmRead;
    int WrongEvents = 0;
    // Empty unless a test sets it, hence the test before the call in OnWork.
    std::function<void(std::int64_t)> OnProgress;
};

// Puts the command that settles the data address in front of the others: with APassive true,
// {"RETR f", "NOOP"} becomes PASV, RETR f, NOOP. The result is meant to be compared with Verbs(),
// which leaves PORT without its argument.
std::vector<std::string> DataCommands(bool APassive, const std::vector<std::string>& ACommands) {
    std::vector<std::string> all{APassive ? "PASV" : "PORT"};
    all.insert(all.end(), ACommands.begin(), ACommands.end());
    return all;
}

// The commands, with the PORT line cut to its verb.
std::vector<std::string> Verbs(const Peer& APeer) {
    std::vector<std::string> commands = APeer.Commands();
    // The argument of PORT holds the client's address and listening port, and the port differs
    // from run to run, so the whole line could not be compared. Searching from position 0 matches
    // the start of the command alone: a file name with "PORT " in it is left as it is.
    for (std::string& command : commands)
        if (command.rfind("PORT ", 0) == 0) command = "PORT";
    return commands;
}

TEST(FtpReceive, RetrieveOrderDataAndReadProgressInBothModes) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(ModeName(passive));
        // More than twelve times the receive buffer of 8192 bytes set in Session, so the download
        // is far too large for one buffer and the running totals have something to show.
        const std::string content = Payload(100000);
        Peer peer(Join(Join(Join(Greeting(), DataConnectionOpened(passive, "RETR big file.bin")), Sends(content)),
                       InStep()),
                  StepLimitMs);
        Session session(peer, passive);
        TMemoryStream dest;
        session.Ftp->RetrieveData("big file.bin", dest);
        session.Ftp->Noop();
        ExpectScriptDone(peer);

        EXPECT_EQ(Verbs(peer), DataCommands(passive, {"RETR big file.bin", "NOOP"}));
        // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes twice, as
        // EXPECT_EQ would.
        EXPECT_TRUE(dest.ToString() == content);
        EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
        // The maximum is 0 because the size of a download is not known when it begins: the script
        // has no command that asks for it. An upload does announce its size, as the resumed one
        // below shows.
        EXPECT_EQ(session.Work, (std::vector<std::string>{"begin 0", "end"}));
        session.ExpectTotalsUpTo(100000);
        EXPECT_EQ(session.WrongEvents, 0);
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        EXPECT_FALSE(session.Ftp->TransferAborted());
    }
}

// REST goes right before the transfer command; the stream is written or sent from the offset.
TEST(FtpReceive, RestartSendsRestBeforeTheCommandAndMovesFromTheOffset) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(ModeName(passive));
        const std::string rest = Payload(3000, 7);
        Peer peer(Join(Join(Join(Greeting(), DataConnectionOpened(passive, "RETR r.bin",
                                                                  {Peer::Expect("REST 5"), Peer::Reply("350 OK")})),
                            Sends(rest)),
                       InStep()),
                  StepLimitMs);
        Session session(peer, passive);
        TMemoryStream dest;
        // The 38 bytes are the 37 characters and the closing zero. The write leaves the position
        // at 38, so RetrieveData has to go back to offset 5 by itself.
        dest.WriteBuffer("HELLO and what a failed download left", 38);
        session.Ftp->RetrieveData("r.bin", dest, 5);
        session.Ftp->Noop();
        ExpectScriptDone(peer);
        EXPECT_EQ(Verbs(peer), DataCommands(passive, {"REST 5", "RETR r.bin", "NOOP"}));
        // Offset 5 keeps "HELLO", and the 3000 bytes that follow replace the 33 old ones after it.
        // The position then stands at 3005, right behind the last byte received.
        EXPECT_TRUE(dest.ToString().substr(0, 5 + rest.size()) == "HELLO" + rest);
        EXPECT_EQ(dest.Position(), static_cast<std::int64_t>(5 + rest.size()));
    }
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(std::string("upload, ") + ModeName(passive));
        const std::string content = Payload(10000, 3);
        Peer peer(Join(Join(Greeting(), DataConnectionOpened(passive, "STOR up.bin",
                                                             {Peer::Expect("REST 4000"), Peer::Reply("350 OK")})),
                       Join({Peer::ReadData(), Peer::Reply("226 Done.")}, InStep())),
                  StepLimitMs);
        Session session(peer, passive);
        session.ExpectedMode = wmWrite;
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));
        // The source is handed over at its start, so skipping the first 4000 bytes is the work of
        // ResumeStoreData and not of the test.
        source.SetPosition(0);
        session.Ftp->ResumeStoreData(source, "up.bin", 4000);
        session.Ftp->Noop();
        ExpectScriptDone(peer);
        EXPECT_EQ(Verbs(peer), DataCommands(passive, {"REST 4000", "STOR up.bin", "NOOP"}));
        EXPECT_TRUE(peer.DataReceived() == content.substr(4000));
        // The maximum is what is left to send and not the size of the source: 10000 - 4000 = 6000.
        EXPECT_EQ(session.Work, (std::vector<std::string>{"begin 6000", "end"}));
        EXPECT_EQ(session.WrongEvents, 0);
    }
}

TEST(FtpReceive, ARefusedRestSendsNoTransferCommand) {
    // After the 502 the script goes straight to NOOP, so a RETR sent in spite of the refusal would
    // arrive where NOOP is expected. The passive address has been handed out by then, because REST
    // follows PASV.
    Peer peer(Join(Join(Greeting(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("REST 10"),
                                     Peer::Reply("502 REST not implemented.")}),
                   InStep()),
              StepLimitMs);
    Session session(peer, true);
    TMemoryStream dest;
    EXPECT_THROW(session.Ftp->RetrieveData("f", dest, 10), EIdProtocolReplyError);
    session.Ftp->Noop();
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"PASV", "REST 10", "NOOP"}));
}

TEST(FtpReceive, ListingsComeAsTheirNonEmptyLines) {
    // Call runs one of the listing methods, and Command is the exact line it has to send: the bare
    // verb when no path is given, and a path with a space without quotes.
    struct Case {
        std::string Command;
        std::function<std::vector<std::string>(TIdFTP&)> Call;
        bool Passive;
    };
    const std::vector<Case> cases = {
        {"LIST", [](TIdFTP& AFtp) { return AFtp.List(); }, true},
        {"LIST /httpdocs", [](TIdFTP& AFtp) { return AFtp.List("/httpdocs"); }, false},
        {"NLST sub dir", [](TIdFTP& AFtp) { return AFtp.NameList("sub dir"); }, true},
        {"MLSD", [](TIdFTP& AFtp) { return AFtp.MachineList(); }, false},
        {"MLSD /x", [](TIdFTP& AFtp) { return AFtp.MachineList("/x"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Command);
        Peer peer(Join(Join(Join(Greeting(), DataConnectionOpened(c.Passive, c.Command)),
                            Sends("first line\r\nsecond\n\r\n\r\nthird; with ; parts\r\nlast without end")),
                       InStep()),
                  StepLimitMs);
        Session session(peer, c.Passive);
        // The data mixes CRLF with a bare LF, has two empty lines in the middle and does not end
        // its last line. Four lines come out: both kinds of line end are removed, the empty lines
        // are dropped, and the unfinished last line is kept.
        EXPECT_EQ(c.Call(*session.Ftp), (std::vector<std::string>{"first line", "second", "third; with ; parts",
                                                                  "last without end"}));
        session.Ftp->Noop();
        ExpectScriptDone(peer);
        EXPECT_EQ(Verbs(peer), DataCommands(c.Passive, {c.Command, "NOOP"}));
    }
}

TEST(FtpReceive, AnEmptyListingIsNoLines) {
    Peer peer(Join(Join(Join(Greeting(), DataConnectionOpened(false, "NLST")), Sends("")), InStep()), StepLimitMs);
    Session session(peer, false);
    EXPECT_TRUE(session.Ftp->NameList().empty());
    session.Ftp->Noop();
    ExpectScriptDone(peer);
}

// A listing may be long but not endless: past the limit the transfer is aborted, its replies
// and ABOR's are read, and the limit is reported.
TEST(FtpReceive, AListingOverTheLimitIsAbortedAndRefused) {
    // Each line is 1024 bytes with its line feed. The limit of 67108864 bytes is exactly 65536
    // such lines, and since the loop below still adds one at equality, the listing ends at 65537
    // lines, 1024 bytes over the limit.
    const std::string line = std::string(1023, 'x') + "\n";
    std::string listing;
    listing.reserve(static_cast<std::size_t>(TIdFTP::MaxListingSize) + 4 * line.size());
    while (listing.size() <= static_cast<std::size_t>(TIdFTP::MaxListingSize)) listing += line;
    // Two replies follow ABOR: the 426 belongs to LIST and the 226 to ABOR. If the client read
    // just one of them, the NOOP would get the other as its answer.
    Peer peer(Join(Join(Greeting(), DataConnectionOpened(true, "LIST")),
                   Join({Peer::WriteData(std::move(listing)), Peer::CloseData(), Peer::Expect("ABOR"),
                         Peer::Reply("426 Transfer aborted."), Peer::Reply("226 ABOR successful.")},
                        InStep())),
              StepLimitMs);
    Session session(peer, true);
    try {
        session.Ftp->List();
        ADD_FAILURE() << "an endless listing was taken";
    } catch (const EIdDataLimitExceeded& error) {
        EXPECT_STREQ(error.what(), "The directory listing is larger than 67108864 bytes; the transfer was aborted.");
    }
    EXPECT_TRUE(session.Ftp->TransferAborted());
    EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
    // The bytes reported as progress stay within the limit even though the server had more to
    // send. Totals may be empty, and back() must not be called then.
    EXPECT_LE(session.Totals.empty() ? 0 : session.Totals.back(), TIdFTP::MaxListingSize);
    session.Ftp->Noop();
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"PASV", "LIST", "ABOR", "NOOP"}));
}

// The transfer's reply after ABOR may be a 1xx line: a server whose data had all gone out
// answers the aborted download so.
TEST(FtpReceive, AbortFromTheProgressHandlerEndsTheDownloadInStep) {
    // In each pair the first reply answers RETR and the second answers ABOR.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"426 Connection closed; transfer aborted.", "226 Abort successful."},
        {"150 0.003 seconds (measured here), 1316.31 Mbytes per second", "226 ABOR succeeded."},
    };
    for (const bool passive : {true, false}) {
        for (const auto& [first, second] : pairs) {
            SCOPED_TRACE(std::string(ModeName(passive)) + " " + first);
            Peer peer(Join(Join(Greeting(), DataConnectionOpened(passive, "RETR big")),
                           Join({Peer::WriteData(Payload(8 << 20)), Peer::CloseData(), Peer::Expect("ABOR"),
                                 Peer::Reply(first), Peer::Reply(second)},
                                InStep())),
                      StepLimitMs);
            Session session(peer, passive);
            bool aborted = false;
            session.OnProgress = [&](std::int64_t ACount) {
                // Progress may be reported again after the abort, and the script expects a single
                // ABOR, so the flag lets the call through once. At 65536 of 8388608 bytes most of
                // the file is still to come.
                if (ACount >= 65536 && !aborted) {
                    aborted = true;
                    session.Ftp->AbortTransfer();
                }
            };
            TMemoryStream dest;
            // An abort asked for by the caller is not an error: RetrieveData returns normally with
            // a partial stream, and TransferAborted() is what tells it from a complete download.
            EXPECT_NO_THROW(session.Ftp->RetrieveData("big", dest));
            EXPECT_TRUE(session.Ftp->TransferAborted());
            EXPECT_LT(dest.Size(), 8 << 20);
            EXPECT_EQ(session.Statuses.back(), "Transfer aborted");
            session.Ftp->Noop();
            ExpectScriptDone(peer);
        }
    }
}

// A download of a count of bytes keeps that many, from its offset on, and ends the rest with
// ABOR: no abort as far as the caller can tell. A file that ends within the count needs none.
TEST(FtpReceive, ARetrieveOfACountKeepsItsBytesAndEndsTheRestWithAbor) {
    const std::string content = Payload(4 << 20, 9);
    struct Case {
        std::int64_t Offset;
        std::int64_t Count;
        std::size_t Sent;  // what the server has from the offset on
        bool Abor;
    };
    // The third case is the boundary: the server has exactly the 65536 bytes asked for, so the
    // file ends with the count and no ABOR may go out. In the fourth the file ends early, at 4000
    // of 10000 bytes, and that is no error either.
    const std::vector<Case> cases = {
        {0, 10000, content.size(), true},
        {70000, 65536, content.size() - 70000, true},
        {70000, 65536, 65536, false},
        {0, 10000, 4000, false},
    };
    for (const bool passive : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ModeName(passive)) + " from " + std::to_string(c.Offset) + ", " +
                         std::to_string(c.Sent) + " bytes there");
            const std::string there = content.substr(static_cast<std::size_t>(c.Offset), c.Sent);
            // REST belongs in the script just for an offset above 0; a download from the start
            // must not send it.
            const Steps rest = c.Offset > 0
                                   ? Steps{Peer::Expect("REST " + std::to_string(c.Offset)), Peer::Reply("350 OK")}
                                   : Steps{};
            Steps script = Join(Greeting(), DataConnectionOpened(passive, "RETR part", rest));
            script = Join(script, c.Abor ? Steps{Peer::WriteData(there), Peer::CloseData(), Peer::Expect("ABOR"),
                                                 Peer::Reply("426 Connection closed; transfer aborted."),
                                                 Peer::Reply("226 Abort successful.")}
                                         : Sends(there));
            Peer peer(Join(script, InStep()), StepLimitMs);
            Session session(peer, passive);
            TMemoryStream dest;
            session.Ftp->RetrieveData("part", dest, c.Offset, c.Count);
            // Unlike the listing over its limit, this ABOR is the client's own way to stop at the
            // count, so neither the flag nor the statuses may show an abort.
            EXPECT_FALSE(session.Ftp->TransferAborted());
            const std::size_t kept = std::min(c.Sent, static_cast<std::size_t>(c.Count));
            // The size includes the part before the offset although dest started empty: the second
            // case ends at 70000 + 65536 = 135536 bytes. What that leading part holds is not
            // checked.
            EXPECT_EQ(dest.Size(), c.Offset + static_cast<std::int64_t>(kept));
            EXPECT_TRUE(dest.ToString().substr(static_cast<std::size_t>(c.Offset)) == there.substr(0, kept));
            EXPECT_EQ(session.Statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete"}));
            session.Ftp->Noop();
            ExpectScriptDone(peer);
            const std::vector<std::string> commands = peer.Commands();
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "ABOR"), c.Abor ? 1 : 0);
        }
    }
}

// A download the server cuts off is not a complete file: the error reaches the caller, and
// the server's answer to RETR is read so that the session stays in step.
TEST(FtpReceive, ADataConnectionResetByTheServerIsAnError) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(ModeName(passive));
        // The pause gives the client time to take the ten bytes before the reset, since a TCP
        // reset can discard data that has not been read yet.
        Peer peer(Join(Join(Greeting(), DataConnectionOpened(passive, "RETR f")),
                       Join({Peer::WriteData("part of it"), Peer::Pause(100), Peer::ResetData(),
                             Peer::Reply("426 Connection reset.")},
                            InStep())),
                  StepLimitMs);
        Session session(peer, passive);
        TMemoryStream dest;
        // The caller gets the socket error and not a reply error, even though the 426 is waiting
        // on the control connection. That reply still has to be read, or the NOOP below would
        // receive it.
        EXPECT_THROW(session.Ftp->RetrieveData("f", dest), EIdSocketError);
        EXPECT_EQ(session.Ftp->TransferChannel(), nullptr);
        session.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

TEST(FtpReceive, ARefusedRetrieveLeavesTheSessionInStep) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(ModeName(passive));
        // In passive mode the client opens the data connection itself, so the script accepts it
        // before refusing. In active mode the server never connects, and the client has to give up
        // its listener on the 550 instead of waiting for a connection.
        Steps refused = passive ? Steps{Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("RETR gone"),
                                        Peer::AcceptData(), Peer::Reply("550 No such file.")}
                                : Steps{Peer::Expect("PORT "), Peer::Reply("200 OK"), Peer::Expect("RETR gone"),
                                        Peer::Reply("550 No such file.")};
        Peer peer(Join(Join(Greeting(), refused), InStep()), StepLimitMs);
        Session session(peer, passive);
        TMemoryStream dest;
        try {
            session.Ftp->RetrieveData("gone", dest);
            ADD_FAILURE() << "a refused RETR succeeded";
        } catch (const EIdProtocolReplyError& error) {
            EXPECT_EQ(error.ReplyCode(), 550);
        }
        EXPECT_EQ(dest.Size(), 0);
        session.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

// The data connection goes to the server we talk to, whatever address the PASV reply names.
TEST(FtpReceive, ThePassiveReplysAddressIsNotTrusted) {
    // Declared before the peer, as is fd, because the script's steps use both by reference and
    // they have to outlive it.
    TLoopbackListener data;
    int fd = -1;
    // PASV gives the port as two numbers, the high byte and the low byte: port 40001 would go out
    // as 156,65, since 156 * 256 + 65 = 40001. The port is the listener's real one and just the
    // address is false, so a client that followed the address would not reach this listener.
    const std::string reply = "227 Entering Passive Mode (10,0,0,7," + std::to_string(data.Port() / 256) + "," +
                              std::to_string(data.Port() % 256) + ")";
    Peer peer(Join(Join(Greeting(), {Peer::Expect("PASV"), Peer::Reply(reply), Peer::Expect("NLST"), Peer::Do([&] {
                                         fd = data.Accept(StepLimitMs);
                                         if (fd < 0) throw std::runtime_error("no data connection");
                                     }),
                                     Peer::Reply("150 OK"), Peer::Do([&] {
                                         const std::string names = "a\r\nb\r\n";
                                         // The two names with their line ends are 6 bytes, so a
                                         // short send counts as a failure too. MSG_NOSIGNAL turns
                                         // a connection closed by the client into an error return;
                                         // without it SIGPIPE could end the whole test program.
                                         if (send(fd, names.data(), names.size(), MSG_NOSIGNAL) != 6)
                                             throw std::runtime_error("send failed");
                                         // The listing ends when this connection closes, so it
                                         // must be closed before the 226 for the client to see the
                                         // end of the data.
                                         CloseFd(fd);
                                     }),
                                     Peer::Reply("226 Done.")}),
                   InStep()),
              StepLimitMs);
    Session session(peer, true);
    EXPECT_EQ(session.Ftp->NameList(), (std::vector<std::string>{"a", "b"}));
    session.Ftp->Noop();
    ExpectScriptDone(peer);
}

}  // namespace
}  // namespace morva::test

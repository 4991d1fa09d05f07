// The FTP client's time limit (ReadTimeout) against servers that stall: each wait of a
// session ends within it with a clear error, whatever the server sends meanwhile, and a 426
// or 450 to a store command that we did not abort is the final reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_script.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "fixtures/recording_application.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "platform/stream.h"

namespace morva::test {
namespace {

constexpr int LimitMs = 1000;

Steps Login() {
    return {Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Reply("331 pw"), Peer::Expect("PASS secret"),
            Peer::Reply("230 in"),    Peer::Expect("TYPE I"),     Peer::Reply("200 OK"), Peer::Expect("SYST"),
            Peer::Reply("215 UNIX")};
}

// AStep and a pause after it, ACount times: a server that keeps talking, slowly.
Steps Trickle(const Peer::Step& AStep, int ACount, int APauseMs = 300) {
    Steps steps;
    for (int i = 0; i < ACount; ++i) steps.insert(steps.end(), {AStep, Peer::Pause(APauseMs)});
    return steps;
}

std::unique_ptr<TIdFTP> Client(const Peer& APeer, bool APassive, std::int32_t AReadTimeout) {
    std::unique_ptr<TIdFTP> ftp(TComponent::Create<TIdFTP>(nullptr));
    ftp->SetHost("127.0.0.1");
    ftp->SetPort(APeer.Port());
    ftp->SetUsername("alice");
    ftp->SetPassword("secret");
    ftp->SetPassive(APassive);
    ftp->SetReadTimeout(AReadTimeout);
    return ftp;
}

void Upload(TIdFTP& AFtp, const std::string& AContent) {
    TMemoryStream source;
    source.WriteBuffer(AContent.data(), static_cast<std::int64_t>(AContent.size()));
    source.SetPosition(0);
    AFtp.StoreData(source, "f.bin");
}

enum TAction { aOpen, aUpload, aBigUpload, aList };

// One server that stalls, and what the client was doing. Each made --batch wait forever
// before there was a limit; each script runs longer than the limit (the peer's own steps end
// after 5 s at most).
struct TStall {
    const char* Name;
    Steps Script;
    bool Passive;
    TIdFtpTlsMode Tls;
    TAction Action;
    const std::type_info& Error;
    bool Pumped = false;  // under the message pump, as a batch run's own session waits
};

void ExpectEachEndsWithinTheLimit(const std::vector<TStall>& AStalls) {
    const std::string big = Payload(64 << 20);  // more than the sockets on both ends hold
    for (const TStall& c : AStalls) {
        SCOPED_TRACE(c.Name);
        TRecordingApplication application;
        std::optional<TIdAntiFreeze> pump;
        if (c.Pumped) pump.emplace(nullptr);
        Peer peer(c.Script, 5000);
        std::unique_ptr<TIdFTP> ftp = Client(peer, c.Passive, LimitMs);
        ftp->SetTlsMode(c.Tls);
        if (c.Action != aOpen) ftp->OpenFtpSession(true, -1);
        const auto start = std::chrono::steady_clock::now();
        try {
            switch (c.Action) {
                case aOpen:
                    ftp->OpenFtpSession(true, -1);
                    break;
                case aUpload:
                    Upload(*ftp, "xyz");
                    break;
                case aBigUpload:
                    Upload(*ftp, big);
                    break;
                case aList:
                    ftp->List();
                    break;
            }
            ADD_FAILURE() << "the stall went unnoticed";
        } catch (const EIdException& error) {
            EXPECT_EQ(typeid(error), c.Error) << typeid(error).name() << ": " << error.what();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The limit, a short wait for a reply owed after a failed transfer, and some slack;
        // far less than the script goes on.
        EXPECT_LT(elapsed, std::chrono::milliseconds(LimitMs * 3 + 500));
        EXPECT_EQ(ftp->TransferChannel(), nullptr);
        if (c.Pumped) {
            EXPECT_GT(application.PumpCalls, 0);
        }
    }
}

TEST(FtpTimeLimits, EveryStallOfTheLoginEndsWithinTheLimit) {
    const Steps greetingNeverEnds = Join({Peer::Raw("220-Welcome\r\n")}, Trickle(Peer::Raw("220-more\r\n"), 12));
    ExpectEachEndsWithinTheLimit({
        {"no greeting", {Peer::Pause(4000)}, true, tlsOff, aOpen, typeid(EIdReadTimeout)},
        {"a NUL greeting", {Peer::Raw(std::string(1, '\0')), Peer::Pause(4000)}, true, tlsOff, aOpen,
         typeid(EIdReadTimeout)},
        {"a greeting of blank lines", Trickle(Peer::Raw(std::string("\0\r\n", 3)), 12), true, tlsOff, aOpen,
         typeid(EIdReadTimeout)},
        {"a multi-line greeting that never ends", greetingNeverEnds, true, tlsOff, aOpen, typeid(EIdReadTimeout)},
        {"pumped: a multi-line greeting that never ends", greetingNeverEnds, true, tlsOff, aOpen,
         typeid(EIdReadTimeout), true},
        {"331- never closed",
         Join({Peer::Reply("220 ready"), Peer::Expect("USER alice"), Peer::Raw("331-Password, please\r\n")},
              Trickle(Peer::Raw(" and more\r\n"), 12)),
         true, tlsOff, aOpen, typeid(EIdReadTimeout)},
        {"234 to AUTH TLS, then silence",
         {Peer::Reply("220 ready"), Peer::Expect("AUTH TLS"), Peer::Reply("234 Proceed"), Peer::Pause(4000)}, true,
         tlsRequired, aOpen, typeid(EIdReadTimeout)},
    });
}

TEST(FtpTimeLimits, EveryStallOfATransferEndsWithinTheLimit) {
    const Steps passiveStore = Join(Login(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR f.bin"),
                                              Peer::AcceptData(), Peer::Reply("150 Go ahead")});
    const Steps neverConnects = Join(Login(), {Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR f.bin"),
                                               Peer::Reply("150 Go ahead"), Peer::Pause(4000)});
    ExpectEachEndsWithinTheLimit({
        {"150, then the data is never read", Join(passiveStore, {Peer::Pause(4000)}), true, tlsOff, aBigUpload,
         typeid(EIdReadTimeout)},
        {"pumped: 150, then the data is never read", Join(passiveStore, {Peer::Pause(4000)}), true, tlsOff, aBigUpload,
         typeid(EIdReadTimeout), true},
        {"no reply to STOR after the data", Join(passiveStore, {Peer::ReadData(), Peer::Pause(4000)}), true, tlsOff,
         aUpload, typeid(EIdReadTimeout)},
        {"a listing whose data connection never closes",
         Join(Join(Login(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("LIST"), Peer::AcceptData(),
                             Peer::Reply("150 Here it comes")}),
              Trickle(Peer::WriteData("-rw-r--r-- 1 u g 1 Jan 1 00:00 f\r\n"), 12)),
         true, tlsOff, aList, typeid(EIdReadTimeout)},
        {"active mode, the server never connects", neverConnects, false, tlsOff, aUpload, typeid(EIdAcceptTimeout)},
        {"pumped: active mode, the server never connects", neverConnects, false, tlsOff, aUpload,
         typeid(EIdAcceptTimeout), true},
    });
}

// A server, or its data port, that never answers the connect: the kernel drops the SYNs, and
// the connect would wait for as long as the system tries.
TEST(FtpTimeLimits, AConnectNeverAnsweredEndsWithinTheLimit) {
    for (const bool data : {false, true}) {
        SCOPED_TRACE(data ? "the passive data connection" : "the control connection");
        TBlackHole hole;
        const Steps script =
            Join(Login(), {Peer::Expect("PASV"),
                           Peer::Reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(hole.Port() / 256) + "," +
                                       std::to_string(hole.Port() % 256) + ")"),
                           Peer::Expect("STOR f.bin"), Peer::Pause(4000)});
        Peer peer(script, 5000);
        std::unique_ptr<TIdFTP> ftp = Client(peer, true, LimitMs);
        if (data) {
            ftp->OpenFtpSession(true, -1);
        } else {
            ftp->SetPort(hole.Port());
        }
        const auto start = std::chrono::steady_clock::now();
        if (data)
            EXPECT_THROW(Upload(*ftp, "xyz"), EIdConnectTimeout);
        else
            EXPECT_THROW(ftp->OpenFtpSession(true, -1), EIdConnectTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(LimitMs * 3 + 500));
        EXPECT_FALSE(ftp->IsConnectionOpen());  // no reply is left owed on it
    }
}

// A 426 or 450 that we did not ask for with ABOR ends the transfer: nothing else is awaited,
// and the next command reads its own reply. A 226 that a server sends right after it is
// still read with the transfer (FtpUpload.FinalReplies).
TEST(FtpTimeLimits, A426Or450WithoutAbortIsTheFinalReply) {
    for (const bool passive : {true, false}) {
        for (const char* reply : {"426 Connection closed; transfer aborted.", "450 Transfer aborted."}) {
            SCOPED_TRACE(std::string(passive ? "passive " : "active ") + reply);
            Steps script = Login();
            script = Join(script, passive ? Steps{Peer::Expect("PASV"), Peer::PasvReply()}
                                          : Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok")});
            script.push_back(Peer::Expect("STOR f.bin"));
            script = Join(script, passive ? Steps{Peer::AcceptData(), Peer::Reply("150 Go ahead")}
                                          : Steps{Peer::Reply("150 Go ahead"), Peer::ConnectData()});
            script = Join(script, {Peer::ReadData(), Peer::Reply(reply), Peer::Expect("NOOP"), Peer::Reply("200 Still here")});
            Peer peer(script, StepLimitMs);
            // A limit far beyond the wait for a second reply: the transfer must not wait for it.
            std::unique_ptr<TIdFTP> ftp = Client(peer, passive, StepLimitMs * 3);
            std::vector<std::string> statuses;
            ftp->OnStatus = [&](TComponent*, TIdStatus, const std::string& AText) { statuses.push_back(AText); };
            ftp->OpenFtpSession(true, -1);
            statuses.clear();
            const auto start = std::chrono::steady_clock::now();
            Upload(*ftp, "xyz");
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(StepLimitMs));
            EXPECT_TRUE(ftp->TransferAborted());
            EXPECT_EQ(statuses, (std::vector<std::string>{"Starting FTP transfer", "Transfer complete", "Transfer aborted"}));
            ftp->Noop();
            EXPECT_EQ(ftp->LastReply().Text().front(), "Still here");
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.DataReceived(), "xyz");
        }
    }
}

}  // namespace
}  // namespace morva::test

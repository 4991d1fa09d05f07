// Renames with their times in one burst, against the scripted peer for the servers no real
// daemon here is: one that refuses a command in the middle of a burst but takes it alone (from
// then on it gets one command at a time), one that refuses for real (the step fails alone,
// the others are done), one that will not rename over a file (told, not tried again), and one
// that answers out of step or drops the connection at a burst (the connection goes, and the
// next one gets one command at a time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_script.h"
#include "transfer/ftp_session.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

const TIdFtpTime PartTime{2025, 3, 10, 12, 30, 15, 0};
const std::string Features = "211-Features:\r\n MDTM\r\n SIZE\r\n211 End";

std::vector<TRenameStep> TwoSteps(bool ASecondTargetExists = false) {
    return {{".a.html.morva-part", "a.html", false, PartTime.UnixMs()},
            {".b.html.morva-part", "b.html", ASecondTargetExists, PartTime.UnixMs()}};
}

// The commands of a step and the peer's replies to them.
Steps Step(const std::string& AName, const std::string& ATimeReply, const std::string& AFromReply,
           const std::string& AToReply) {
    return {Peer::Expect("MDTM " + PartTime.ToText() + " ." + AName + ".morva-part"), Peer::Reply(ATimeReply),
            Peer::Expect("RNFR ." + AName + ".morva-part"), Peer::Reply(AFromReply),
            Peer::Expect("RNTO " + AName), Peer::Reply(AToReply)};
}

// The lines of each write on the control connection after the login.
struct TWrites {
    std::vector<int> Lines;
    void Watch(TUploadRun& ARun) {
        ARun.Log->OnSent = [this](TComponent*, const std::string&, const std::string& AData) {
            Lines.push_back(CountLines(AData, ""));
        };
    }
};

TEST(RenameBurst, EachStepIsToldApartAndARefusalIsTriedAlone) {
    const Steps done = Step("a.html", "213 Time set.", "350 Ready.", "250 Renamed.");
    struct Case {
        const char* Name;
        bool TargetExists;
        Steps Script;  // after the login and FEAT
        TRenameOutcome Second;
        std::string Error;        // of the second step
        bool BurstsAfter;         // the server still gets bursts
        std::vector<int> Writes;  // lines per write
    };
    const std::vector<Case> cases = {
        {"both done in one burst", false, Join(done, Step("b.html", "213 Time set.", "350 Ready.", "250 Renamed.")),
         roRenamed, "", true, {6}},
        {"refused in the burst, done alone", false,
         Join(Join(done, Step("b.html", "213 Time set.", "500 Unknown command.", "503 Bad sequence of commands.")),
              Step("b.html", "213 Time set.", "350 Ready.", "250 Renamed.")),
         roRenamed, "", false, {6, 1, 1, 1}},
        {"refused for real", false,
         Join(Join(done, Step("b.html", "550 No such file.", "550 No such file.", "503 Bad sequence of commands.")),
              {Peer::Expect("MDTM " + PartTime.ToText() + " .b.html.morva-part"), Peer::Reply("550 No such file."),
               Peer::Expect("RNFR .b.html.morva-part"), Peer::Reply("550 No such file.")}),
         roFailed, "No such file.\r\n", true, {6, 1, 1}},
        {"a file in the way", true, Join(done, Step("b.html", "213 Time set.", "350 Ready.", "553 File exists.")),
         roTargetInTheWay, "", true, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(Features)}), c.Script));
        TUploadRun run(peer.Port(), true);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        ASSERT_TRUE(run.Session->SetsFileTime());
        TWrites writes;
        writes.Watch(run);
        const std::vector<TRenameDone> result = run.Session->RenameMany(TwoSteps(c.TargetExists));
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result[0].Outcome, roRenamed);
        EXPECT_FALSE(result[0].TimeRefused);
        EXPECT_EQ(result[1].Outcome, c.Second);
        if (!c.Error.empty()) {
            ASSERT_TRUE(result[1].Error);
            try {
                std::rethrow_exception(result[1].Error);
            } catch (const EIdProtocolReplyError& error) {
                EXPECT_EQ(error.what(), c.Error);
                EXPECT_EQ(error.ReplyCode(), 550);
            }
        }
        EXPECT_EQ(run.Ftp->CommandBursts(), c.BurstsAfter);
        EXPECT_EQ(writes.Lines, c.Writes);
        ExpectScriptDone(peer);
    }
}

// A server whose reply belongs to another command than the one it answers, or one that drops
// the connection at a burst: nothing of the burst can be trusted, so the connection goes; the
// next one gets one command at a time.
TEST(RenameBurst, AServerThatAnswersOutOfStepOrDropsABurstGetsOneCommandAtATime) {
    struct Case {
        const char* Name;
        Steps Burst;        // the server's side of the burst, up to the connection's end
        const char* Error;  // the error's text; empty: any
        bool Closes;        // the client closes the connection itself
    };
    const std::vector<Case> cases = {
        {"out of step",
         {Peer::Expect("MDTM " + PartTime.ToText() + " .a.html.morva-part"), Peer::Reply("213 Time set."),
          Peer::Expect("RNFR .a.html.morva-part"), Peer::Reply("250 Renamed."), Peer::Expect("RNTO a.html"),
          Peer::ExpectClose()},
         RSFTPBurstOutOfStep, true},
        {"dropped", {Peer::Expect("MDTM " + PartTime.ToText() + " .a.html.morva-part"), Peer::CloseControl()}, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Steps script = Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(Features)}), c.Burst);
        script = Join(script, {Peer::AcceptControl()});
        script = Join(script, Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(Features)}));
        script = Join(script, Step("a.html", "213 Time set.", "350 Ready.", "250 Renamed."));
        Peer peer(script);
        TUploadRun run(peer.Port(), true);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        ASSERT_TRUE(run.Session->SetsFileTime());
        const std::vector<TRenameStep> step = {TwoSteps().front()};
        try {
            run.Session->RenameMany(step);
            ADD_FAILURE() << "no error for a burst that cannot be trusted";
        } catch (const EIdException& error) {
            if (*c.Error) {
                EXPECT_STREQ(error.what(), c.Error);
            }
        }
        if (c.Closes) {
            EXPECT_FALSE(run.Session->IsOpen());
        }
        run.Session->NoticeLoss();  // as the uploader does with a session that failed
        EXPECT_FALSE(run.Ftp->CommandBursts());
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.back();
        ASSERT_TRUE(run.Session->SetsFileTime());  // FEAT again, on the new connection
        TWrites writes;
        writes.Watch(run);
        const std::vector<TRenameDone> result = run.Session->RenameMany(step);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].Outcome, roRenamed);
        EXPECT_EQ(writes.Lines, (std::vector<int>{1, 1, 1}));
        ExpectScriptDone(peer);
    }
}

}  // namespace
}  // namespace morva::test

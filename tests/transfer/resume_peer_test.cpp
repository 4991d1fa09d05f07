// Resuming against the scripted peer, for the servers the real daemon is not: one whose FEAT
// lists no REST STREAM gets the rest with APPE, and one that refuses REST gets the file whole.
// Each case first has an upload cut by a reset data connection, which records it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

TEST(ResumePeer, WithoutRestStreamTheRestIsAppendedAndARefusedRestSendsTheFileWhole) {
    // Large enough that the client is still writing when the peer resets the data connection.
    const std::size_t size = 16 << 20;
    const std::size_t cut = 300000;     // what the peer reads before it resets the data connection
    const std::size_t offset = 200000;  // what it then says it holds, read back whole
    const std::string content = Payload(size, 31);
    struct Case {
        const char* Name;
        bool Passive;
        std::string Features;       // the FEAT reply
        bool RestRefused;
        std::string ExpectedData;   // what the second upload sends
        std::int64_t ResumedFrom;
    };
    const std::string withoutRest = "211-Features:\r\n SIZE\r\n MDTM\r\n211 End";
    const std::string withRest = "211-Features:\r\n SIZE\r\n REST STREAM\r\n211 End";
    const std::vector<Case> cases = {
        {"no REST STREAM, passive", true, withoutRest, false, content.substr(offset), offset},
        {"no REST STREAM, active", false, withoutRest, false, content.substr(offset), offset},
        {"REST refused, passive", true, withRest, true, content, 0},
        {"REST refused, active", false, withRest, true, content, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder state;
        TLocalFile file("part.bin", content);
        Steps script = Join(Session(), DataConnectionOpened(c.Passive, "STOR part.bin"));
        script = Join(script, {Peer::ReadData(cut), Peer::ResetData(),
                               Peer::Reply("426 Connection reset; transfer aborted."),
                               Peer::Expect("SIZE part.bin"), Peer::Reply("213 " + std::to_string(offset)),
                               Peer::Expect("FEAT"), Peer::Reply(c.Features)});
        script = Join(script, DataConnectionOpened(c.Passive, "RETR part.bin"));
        script = Join(script, {Peer::WriteData(content.substr(0, offset)), Peer::CloseData(),
                               Peer::Reply("226 Transfer complete.")});
        if (c.RestRefused) {
            script = Join(script, c.Passive ? Steps{Peer::Expect("PASV"), Peer::PasvReply()}
                                            : Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok")});
            script = Join(script, {Peer::Expect("REST " + std::to_string(offset)),
                                   Peer::Reply("502 REST not implemented")});
            script = Join(script, WholeUpload(c.Passive, "part.bin", size));
        } else {
            script = Join(script, DataConnectionOpened(c.Passive, "APPE part.bin"));
            script = Join(script, {Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                   Peer::Expect("SIZE part.bin"),
                                   Peer::Reply("213 " + std::to_string(size))});
        }
        Peer peer(script);
        TUploadRun run(peer.Port(), c.Passive);
        run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
        std::vector<std::int64_t> resumes;
        run.Uploader->OnResume = [&](TUploader*, const std::string&, std::int64_t AOffset) {
            resumes.push_back(AOffset);
        };
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();

        const TUploadResult cutShort = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(cutShort.Outcome, uoFailed);
        const TUploadResult second = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(second.Outcome, uoSent) << second.ErrorText;
        EXPECT_EQ(second.Verification, uvVerified);
        EXPECT_EQ(second.ResumedFrom, c.ResumedFrom);
        const std::vector<std::int64_t> told = c.RestRefused ? std::vector<std::int64_t>{offset, 0}
                                                             : std::vector<std::int64_t>{offset};
        EXPECT_EQ(resumes, told);
        ExpectScriptDone(peer);
        const std::string data = peer.DataReceived();
        ASSERT_EQ(data.size(), cut + c.ExpectedData.size());
        EXPECT_TRUE(data.substr(cut) == c.ExpectedData) << "the second upload sent other bytes";
        // The file arrived: its record is gone.
        EXPECT_TRUE(TResumeRecords(run.Uploader->StateFolder()).Load().empty());
    }
}

// "Abortar" while the part on the server is read back ends the upload there as aborted:
// nothing is stored, and the record stays for the next try.
TEST(ResumePeer, AnAbortDuringTheReadBackEndsTheUploadAndKeepsTheRecord) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string content = Payload(16 << 20, 32);
        const std::size_t offset = 200000;
        TTempFolder state;
        TLocalFile file("part.bin", content);
        Steps script = Join(Session(), DataConnectionOpened(passive, "STOR part.bin"));
        script = Join(script, {Peer::ReadData(300000), Peer::ResetData(),
                               Peer::Reply("426 Connection reset; transfer aborted."), Peer::Expect("SIZE part.bin"),
                               Peer::Reply("213 " + std::to_string(offset)), Peer::Expect("FEAT"),
                               Peer::Reply("211-Features:\r\n SIZE\r\n REST STREAM\r\n211 End")});
        script = Join(script, DataConnectionOpened(passive, "RETR part.bin"));
        script = Join(script, {Peer::WriteData(content.substr(0, 1000)), Peer::Expect("ABOR"),
                               Peer::Reply("426 Transfer aborted."), Peer::Reply("226 ABOR successful.")});
        Peer peer(script);
        TUploadRun run(peer.Port(), passive);
        run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        EXPECT_EQ(run.Uploader->SendFile(file.Path()).Outcome, uoFailed);

        bool requested = false;
        run.OnWork = [&](std::int64_t) {
            if (!requested) run.Uploader->RequestAbort();
            requested = true;
        };
        const TUploadResult second = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(second.Outcome, uoAborted) << second.ErrorText;
        EXPECT_EQ(second.ResumedFrom, 0);
        ExpectScriptDone(peer);
        EXPECT_EQ(run.SentLines("STOR "), 1);
        EXPECT_EQ(run.SentLines("APPE "), 0);
        EXPECT_EQ(TResumeRecords(run.Uploader->StateFolder()).Load().size(), 1u);
    }
}

}  // namespace
}  // namespace morva::test

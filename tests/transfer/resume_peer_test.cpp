// Resuming against the scripted peer, for the servers the real daemon is not: one whose FEAT
// lists no REST STREAM gets the rest with APPE, one that refuses REST gets the file whole, and
// ones that offer a digest of a range have the part compared by it. Each case first has an
// upload cut by a reset data connection, which records it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/digest.h"
#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// Each case runs two uploads through one uploader against one scripted peer. The first is cut
// after 300000 bytes; the second asks SIZE and FEAT, reads back the 200000 bytes the peer claims
// to hold, compares them and then sends the rest or the whole file. The peer checks the order of
// the commands, and the received data, the callbacks and the result of SendFile are checked
// afterwards. A change in the order in which the client sends its commands therefore has to be
// made in the script too.
TEST(ResumePeer, WithoutRestStreamTheRestIsAppendedAndARefusedRestSendsTheFileWhole) {
    // Large enough that the client is still writing when the peer resets the data connection.
    const std::size_t size = 16 << 20;
    // Larger than offset on purpose: the peer took 300000 bytes but reports 200000, so the resume
    // has to start from the SIZE reply and not from the count of bytes sent.
    const std::size_t cut = 300000;     // what the peer reads before it resets the data connection
    const std::size_t offset = 200000;  // what it then says it holds, read back whole
    const std::string content = Payload(size, 31);
    struct Case {
        const char* Name;
        bool Passive;
        std::string Features;       // the FEAT reply
        bool RestRefused;
        // With APPE this is 16777216 - 200000 = 16577216 bytes; after a refused REST it is all
        // 16777216.
        std::string ExpectedData;   // what the second upload sends
        std::int64_t ResumedFrom;
    };
    // The two replies differ only in REST STREAM, and neither offers a digest, so the part has to
    // be fetched with RETR to be compared.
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
        // The part is read back over a data connection of its own before anything is stored. The
        // peer returns the true first 200000 bytes, so the comparison succeeds and the outcome
        // depends only on how the rest can be sent.
        script = Join(script, DataConnectionOpened(c.Passive, "RETR part.bin"));
        script = Join(script, {Peer::WriteData(content.substr(0, offset)), Peer::CloseData(),
                               Peer::Reply("226 Transfer complete.")});
        // REST goes out after PASV or PORT, so the script has to take that command before it can
        // answer 502. The refusal does not fail the upload: within the same SendFile the client
        // goes on to send the file whole.
        if (c.RestRefused) {
            script = Join(script, c.Passive ? Steps{Peer::Expect("PASV"), Peer::PasvReply()}
                                            : Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok")});
            script = Join(script, {Peer::Expect("REST " + std::to_string(offset)),
                                   Peer::Reply("502 REST not implemented")});
            script = Join(script, WholeUpload(c.Passive, "part.bin", size));
        } else {
            script = Join(script, DataConnectionOpened(c.Passive, "APPE part.bin"));
            // After the append SIZE is asked again and has to give the full 16777216 bytes, not
            // just the 16577216 of this connection; the uvVerified expected below goes with that
            // reply.
            script = Join(script, {Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                   Peer::Expect("SIZE part.bin"),
                                   Peer::Reply("213 " + std::to_string(size))});
        }
        Peer peer(script);
        TUploadRun run(peer.Port(), c.Passive);
        // The state folder lies in this case's own temporary folder, so no record of another case
        // or of the user's real uploads can be found. It is set before the first upload, which
        // writes the record that the second one needs.
        run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
        std::vector<std::int64_t> resumes;
        run.Uploader->OnResume = [&](TUploader*, const std::string&, std::int64_t AOffset) {
            resumes.push_back(AOffset);
        };
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();

        // This upload has to fail rather than be retried inside SendFile, since the script goes on
        // with the SIZE of the second call.
        const TUploadResult cutShort = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(cutShort.Outcome, uoFailed);
        const TUploadResult second = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(second.Outcome, uoSent) << second.ErrorText;
        EXPECT_EQ(second.Verification, uvVerified);
        EXPECT_EQ(second.ResumedFrom, c.ResumedFrom);
        // A refused REST is told as a second resume from 0, after the one from 200000 had already
        // been announced, so a listener showing progress has to accept that the offset goes back.
        const std::vector<std::int64_t> told = c.RestRefused ? std::vector<std::int64_t>{offset, 0}
                                                             : std::vector<std::int64_t>{offset};
        EXPECT_EQ(resumes, told);
        ExpectScriptDone(peer);
        const std::string data = peer.DataReceived();
        // DataReceived holds the bytes of both uploads one after the other: 300000 + 16577216 =
        // 16877216 for the append. The size is asserted first because substr throws when the data
        // is shorter than cut.
        ASSERT_EQ(data.size(), cut + c.ExpectedData.size());
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(data.substr(cut) == c.ExpectedData) << "the second upload sent other bytes";
        // The file arrived: its record is gone.
        EXPECT_TRUE(TResumeRecords(run.Uploader->StateFolder()).Load().empty());
    }
}


// Where the server offers a digest of a range the whole part is compared by it, the best
// algorithm first; a digest refused or not readable leads to the next way and at last to
// reading the part back. Each case first has an upload cut by a reset data connection.
TEST(ResumePeer, ThePartIsComparedByTheServersDigestOfItsRangeWhereOffered) {
    const std::size_t size = 16 << 20;
    const std::size_t offset = 200000;
    const std::string content = Payload(size, 33);
    const std::string part = content.substr(0, offset);
    std::string altered = part;
    // Inverting every bit of byte 100000 makes it certainly differ while the length stays 200000,
    // so SIZE alone cannot tell this part from the right one.
    altered[offset / 2] = static_cast<char>(~altered[offset / 2]);
    const std::string features = "211-Features:\r\n SIZE\r\n REST STREAM\r\n";
    // SHA-1 stands first in the list, yet the cases expect SHA-256 to be asked first, then SHA-1,
    // then MD5: the client follows its own order of strength and not the server's.
    const std::string hashFeatures = features + " HASH SHA-1;SHA-256*;MD5\r\n RANG STREAM\r\n211 End";
    // OPTS HASH, RANG (its end the last byte) and HASH answered AReply, then the range cleared.
    auto hash = [](const std::string& AAlgorithm, const std::string& AReply) {
        // RANG counts its end in, so 200000 bytes are 0 to 199999. The closing RANG 1 0 is
        // expected after a 550 to HASH as well as after a digest; without it the range would still
        // be set for later commands on this session.
        return Steps{Peer::Expect("OPTS HASH " + AAlgorithm), Peer::Reply("200 " + AAlgorithm),
                     Peer::Expect("RANG 0 199999"),
                     Peer::Reply("350 Transferring byte range of 200000 bytes starting from 0"),
                     Peer::Expect("HASH part.bin"), Peer::Reply(AReply), Peer::Expect("RANG 1 0"),
                     Peer::Reply("350 Restarting at 1. End marker reset.")};
    };
    const std::string sha256 = Digest("SHA256", part);
    struct Case {
        const char* Name;
        std::string Features;
        // For a digest that differs these steps end with the digest itself: the answer is final
        // and no read-back follows. Only a refused or unreadable digest leads on to another
        // algorithm or to RETR.
        Steps Check;          // the commands between FEAT and the store
        std::string Checked;  // the log line of a part that matches; empty: sent whole
    };
    // The first two cases give the same digest with the range written as 0-199999 and 0-200000,
    // and both have to be accepted, so the digest decides and not the server's way of writing the
    // end. XSHA256 and its kin take the end as the first byte not hashed, hence 200000 there
    // against 199999 in RANG. HASH without RANG in the FEAT reply is passed over, as it could only
    // cover the whole file.
    const std::vector<Case> cases = {
        {"HASH, its end the last byte hashed", hashFeatures,
         hash("SHA-256", "213 SHA-256 0-199999 " + sha256 + " part.bin"),
         "A parte de \"part.bin\" no servidor confere (SHA-256 de 200000 bytes)."},
        {"HASH, its end the first byte not hashed", hashFeatures,
         hash("SHA-256", "213 SHA-256 0-200000 " + sha256 + " part.bin"),
         "A parte de \"part.bin\" no servidor confere (SHA-256 de 200000 bytes)."},
        // A server that took RANG's end for the first byte not to hash has hashed one byte fewer.
        {"HASH of one byte fewer", hashFeatures,
         hash("SHA-256", "213 SHA-256 0-199999 " + Digest("SHA256", part.substr(0, offset - 1)) + " part.bin"), ""},
        {"HASH of a part altered in its middle", hashFeatures,
         hash("SHA-256", "213 SHA-256 0-199999 " + Digest("SHA256", altered) + " part.bin"), ""},
        {"HASH SHA-256 refused, SHA-1 given", hashFeatures,
         Join({Peer::Expect("OPTS HASH SHA-256"), Peer::Reply("501 Unsupported algorithm")},
              hash("SHA-1", "213 SHA-1 0-199999 " + Digest("SHA1", part) + " part.bin")),
         "A parte de \"part.bin\" no servidor confere (SHA-1 de 200000 bytes)."},
        {"XSHA256 where HASH has no RANG", features + " HASH SHA-256\r\n XSHA256\r\n XMD5\r\n211 End",
         {Peer::Expect("XSHA256 \"part.bin\" 0 200000"), Peer::Reply("250 " + sha256)},
         "A parte de \"part.bin\" no servidor confere (SHA-256 de 200000 bytes)."},
        {"XMD5 of an altered part", features + " XMD5\r\n211 End",
         {Peer::Expect("XMD5 \"part.bin\" 0 200000"), Peer::Reply("250 " + Digest("MD5", altered))}, ""},
        // No digest to be had: the part is read back.
        {"XSHA1 unreadable, read back", features + " XSHA1\r\n211 End",
         Join({Peer::Expect("XSHA1 \"part.bin\" 0 200000"), Peer::Reply("250 Done")},
              Join(DataConnectionOpened(true, "RETR part.bin"),
                   {Peer::WriteData(part), Peer::CloseData(), Peer::Reply("226 Transfer complete.")})),
         "A parte de \"part.bin\" no servidor confere (lida por inteiro, 200000 bytes)."},
        {"HASH refused, read back and found altered", hashFeatures,
         Join(hash("SHA-256", "550 Cannot hash part.bin"),
              Join({Peer::Expect("OPTS HASH SHA-1"), Peer::Reply("504 Not now")},
                   Join({Peer::Expect("OPTS HASH MD5"), Peer::Reply("504 Not now")},
                        Join(DataConnectionOpened(true, "RETR part.bin"),
                             {Peer::WriteData(altered), Peer::CloseData(), Peer::Reply("226 Transfer complete.")})))),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder state;
        TLocalFile file("part.bin", content);
        Steps script = Join(Session(), DataConnectionOpened(true, "STOR part.bin"));
        script = Join(script, {Peer::ReadData(300000), Peer::ResetData(),
                               Peer::Reply("426 Connection reset; transfer aborted."), Peer::Expect("SIZE part.bin"),
                               Peer::Reply("213 " + std::to_string(offset)), Peer::Expect("FEAT"),
                               Peer::Reply(c.Features)});
        script = Join(script, c.Check);
        // A part that differs must not be continued, so the script then holds no REST and the file
        // goes up from its first byte.
        if (c.Checked.empty()) {
            script = Join(script, WholeUpload(true, "part.bin", size));
        } else {
            script = Join(script, DataConnectionOpened(true, "STOR part.bin",
                                                       {Peer::Expect("REST " + std::to_string(offset)),
                                                        Peer::Reply("350 Restarting")}));
            script = Join(script, {Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                   Peer::Expect("SIZE part.bin"), Peer::Reply("213 " + std::to_string(size))});
        }
        Peer peer(script);
        TUploadRun run(peer.Port(), true);
        run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
        std::vector<std::string> checks;
        // The text is built from the callback's arguments, so comparing it checks the file name,
        // the algorithm and the number of bytes at once.
        run.Uploader->OnPartChecked = [&](TUploader*, const std::string& AName, const TPartCheck& ACheck) {
            checks.push_back(PartCheckText(AName, ACheck));
        };
        // A part that differs is reported here with rrPartDiffers and not through OnPartChecked,
        // so for each case exactly one of the two lists gets an entry.
        std::vector<TResumeRefusal> refusals;
        run.Uploader->OnResumeRefused = [&](TUploader*, const std::string&, TResumeRefusal AReason) {
            refusals.push_back(AReason);
        };
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        EXPECT_EQ(run.Uploader->SendFile(file.Path()).Outcome, uoFailed);

        const TUploadResult second = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(second.Outcome, uoSent) << second.ErrorText;
        EXPECT_EQ(second.ResumedFrom, c.Checked.empty() ? 0 : static_cast<std::int64_t>(offset));
        EXPECT_EQ(checks, c.Checked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Checked});
        EXPECT_EQ(refusals, c.Checked.empty() ? std::vector<TResumeRefusal>{rrPartDiffers}
                                              : std::vector<TResumeRefusal>{});
        ExpectScriptDone(peer);
        const std::string data = peer.DataReceived();
        // A refused resume gives 300000 + 16777216 bytes in all, an accepted one 300000 +
        // 16577216.
        const std::string expected = c.Checked.empty() ? content : content.substr(offset);
        ASSERT_EQ(data.size(), 300000 + expected.size());
        EXPECT_TRUE(data.substr(300000) == expected) << "the second upload sent other bytes";
    }
}

// A digest the server does not give within the read time-out (a large part takes long to
// hash) fails that upload and closes its session; the next one reads the part back instead.
TEST(ResumePeer, ADigestThatTimesOutIsNotAskedForAgain) {
    const std::size_t size = 16 << 20;
    const std::size_t offset = 200000;
    const std::string content = Payload(size, 34);
    const std::string features =
        "211-Features:\r\n SIZE\r\n REST STREAM\r\n HASH SHA-256*\r\n RANG STREAM\r\n211 End";
    // Kept apart from the FEAT steps because the order changes: the second upload asks SIZE and
    // then FEAT, while the third reads the part back between the two.
    const Steps size213 = {Peer::Expect("SIZE part.bin"), Peer::Reply("213 " + std::to_string(offset))};
    const Steps feat = {Peer::Expect("FEAT"), Peer::Reply(features)};
    TTempFolder state;
    TLocalFile file("part.bin", content);
    Steps script = Join(Session(), DataConnectionOpened(true, "STOR part.bin"));
    script = Join(script, {Peer::ReadData(300000), Peer::ResetData(),
                           Peer::Reply("426 Connection reset; transfer aborted.")});
    script = Join(Join(script, size213), feat);
    script = Join(script, {Peer::Expect("OPTS HASH SHA-256"), Peer::Reply("200 SHA-256"),
                           Peer::Expect("RANG 0 199999"), Peer::Reply("350 Restarting at 0."),
                           Peer::Expect("HASH part.bin"), Peer::Reply("213-Computing SHA-256 digest"),
                           Peer::Pause(1500), Peer::AcceptControl()});
    // The new session asks for no digest: the part is read back, and FEAT asked only then.
    script = Join(Join(script, Session()), size213);
    script = Join(script, DataConnectionOpened(true, "RETR part.bin"));
    script = Join(script, {Peer::WriteData(content.substr(0, offset)), Peer::CloseData(),
                           Peer::Reply("226 Transfer complete.")});
    // FEAT is still needed before the store, because REST STREAM in it decides between STOR with
    // REST and APPE.
    script = Join(script, feat);
    script = Join(script, DataConnectionOpened(true, "STOR part.bin",
                                               {Peer::Expect("REST " + std::to_string(offset)),
                                                Peer::Reply("350 Restarting")}));
    script = Join(script, {Peer::ReadData(), Peer::Reply("226 Transfer complete."), Peer::Expect("SIZE part.bin"),
                           Peer::Reply("213 " + std::to_string(size))});
    Peer peer(script);
    TUploadRun run(peer.Port(), true);
    // Has to stay below the peer's pause of 1500 ms for the digest to time out.
    run.Ftp->SetReadTimeout(1000);
    run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
    std::vector<std::string> checks;
    run.Uploader->OnPartChecked = [&](TUploader*, const std::string& AName, const TPartCheck& ACheck) {
        checks.push_back(PartCheckText(AName, ACheck));
    };
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    EXPECT_EQ(run.Uploader->SendFile(file.Path()).Outcome, uoFailed);

    const TUploadResult timedOut = run.Uploader->SendFile(file.Path());
    EXPECT_EQ(timedOut.Outcome, uoFailed);
    // A late digest line would otherwise be taken as the reply to the next command, so the session
    // cannot be used further.
    EXPECT_FALSE(run.Ftp->IsConnectionOpen());
    // Goes through the queue, which has to open a session again before it can upload; the script's
    // second Session() answers that.
    const TQueueResult third = run.UploadQueued(file.Path());
    ASSERT_TRUE(third.Complete()) << (third.Last ? third.Last->ErrorText : std::string());
    // One entry over all three uploads: the digest that timed out counts as no check at all.
    EXPECT_EQ(checks, std::vector<std::string>{"A parte de \"part.bin\" no servidor confere (lida por inteiro, "
                                               "200000 bytes)."});
    ExpectScriptDone(peer);
    EXPECT_EQ(run.SentLines("HASH "), 1);
    // The upload that timed out added no data, so the total is 300000 + 16777216 - 200000 =
    // 16877216.
    ASSERT_EQ(peer.DataReceived().size(), 300000 + size - offset);
    EXPECT_TRUE(peer.DataReceived().substr(300000) == content.substr(offset)) << "the third upload sent other bytes";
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
        // Only 1000 of the 200000 bytes are written and the data connection is left open, so the
        // read-back cannot finish before the abort. ABOR is answered twice, 426 for the transfer
        // and 226 for the command itself.
        script = Join(script, {Peer::WriteData(content.substr(0, 1000)), Peer::Expect("ABOR"),
                               Peer::Reply("426 Transfer aborted."), Peer::Reply("226 ABOR successful.")});
        Peer peer(script);
        TUploadRun run(peer.Port(), passive);
        run.Uploader->SetStateFolder(state.Path() + "/morva-ftp");
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        EXPECT_EQ(run.Uploader->SendFile(file.Path()).Outcome, uoFailed);

        bool requested = false;
        // Set only after the first upload, which has to fail by the reset and not by an abort. The
        // flag keeps later calls from asking for the abort again.
        run.OnWork = [&](std::int64_t) {
            if (!requested) run.Uploader->RequestAbort();
            requested = true;
        };
        const TUploadResult second = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(second.Outcome, uoAborted) << second.ErrorText;
        EXPECT_EQ(second.ResumedFrom, 0);
        ExpectScriptDone(peer);
        // This one STOR is the first upload's; together with no APPE it shows that the aborted
        // upload stored nothing.
        EXPECT_EQ(run.SentLines("STOR "), 1);
        EXPECT_EQ(run.SentLines("APPE "), 0);
        EXPECT_EQ(TResumeRecords(run.Uploader->StateFolder()).Load().size(), 1u);
    }
}

}  // namespace
}  // namespace morva::test

// A queued file (dropped, named on the command line) against the scripted FTP peer, for the
// servers a real daemon cannot play: it goes up under its temporary name and takes its name
// only once it is whole; a server that will not rename over the old file has that one deleted
// first; a rename that fails leaves the real name as the server had it, and the temporary file
// goes unless it is the only copy left. With temporary names off the file goes under its name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

constexpr std::size_t Size = 70000;
const std::string Part = ".pagina.morva-part.html";

TEST(QueuedFile, GoesUpUnderItsTemporaryNameAndTakesItsNameWhole) {
    struct Case {
        const char* Name;
        bool TempNames;
        Steps Upload;       // after the session
        std::string Error;  // empty: sent
        bool RemoteCut = false;
        int Connections = 1;  // control connections the file took
    };
    const Steps whole = WholeUpload(true, Part, Size);
    auto then = [&](const Steps& AAfter) { return Join(whole, AAfter); };
    const std::vector<Case> cases = {
        {"renamed onto its name", true,
         then({Peer::Expect("RNFR " + Part), Peer::Reply("350 Ready"), Peer::Expect("RNTO pagina.html"),
               Peer::Reply("250 Renamed")}),
         ""},
        {"a server that does not rename over a file: the old one goes first", true,
         then({Peer::Expect("RNFR " + Part), Peer::Reply("350 Ready"), Peer::Expect("RNTO pagina.html"),
               Peer::Reply("553 File exists"), Peer::Expect("DELE pagina.html"), Peer::Reply("250 Deleted"),
               Peer::Expect("RNFR " + Part), Peer::Reply("350 Ready"), Peer::Expect("RNTO pagina.html"),
               Peer::Reply("250 Renamed")}),
         ""},
        {"the old file cannot go: the new one's temporary file goes, the old one stays", true,
         then({Peer::Expect("RNFR " + Part), Peer::Reply("350 Ready"), Peer::Expect("RNTO pagina.html"),
               Peer::Reply("553 File exists"), Peer::Expect("DELE pagina.html"), Peer::Reply("550 Permission denied"),
               Peer::Expect("DELE " + Part), Peer::Reply("250 Deleted")}),
         "Não foi possível renomear \"" + Part + "\" para \"pagina.html\" no servidor: Permission denied"},
        {"the old file went but the rename is refused again: the new one stays under its temporary name", true,
         then({Peer::Expect("RNFR " + Part), Peer::Reply("350 Ready"), Peer::Expect("RNTO pagina.html"),
               Peer::Reply("553 File exists"), Peer::Expect("DELE pagina.html"), Peer::Reply("250 Deleted"),
               Peer::Expect("RNFR " + Part), Peer::Reply("350 Ready"), Peer::Expect("RNTO pagina.html"),
               Peer::Reply("553 Not allowed")}),
         "O servidor apagou \"pagina.html\", mas não renomeou \"" + Part +
             "\" para esse nome: Not allowed\nO arquivo enviado ficou no servidor como \"" + Part + "\"."},
        {"the server cut the data short: its temporary file goes", true,
         Join(DataConnectionOpened(true, "STOR " + Part),
              {Peer::ReadData(20000), Peer::ResetData(), Peer::Reply("426 Connection closed; transfer aborted."),
               Peer::Expect("DELE " + Part), Peer::Reply("250 Deleted")}),
         "*"},
        // A server that drops the session at every rename: the file is sent again once on a new
        // session, then fails alone, its whole part left for the next upload.
        {"the session lost at the rename, and again on the next one", true,
         Join(then({Peer::Expect("RNFR " + Part), Peer::CloseControl(), Peer::AcceptControl()}),
              Join(Session(), then({Peer::Expect("RNFR " + Part), Peer::CloseControl()}))),
         "lost", false, 2},
        {"temporary names off: under its name, which the cut leaves incomplete", false,
         Join(DataConnectionOpened(true, "STOR pagina.html"),
              {Peer::ReadData(20000), Peer::ResetData(), Peer::Reply("426 Connection closed; transfer aborted.")}),
         "*", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalFile file("pagina.html", Payload(Size, 7));
        Peer peer(Join(Session(), c.Upload), StepLimitMs);
        TUploadRun run(peer.Port(), true);
        run.Configuration.PublishTempNames = c.TempNames;
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        run.Ftp->SetReadTimeout(StepLimitMs);  // a hang guard: a session the peer never greets
        const TUploadResult result = run.Uploader->SendQueuedFile(file.Path());
        EXPECT_EQ(result.RemoteName, "pagina.html");
        EXPECT_EQ(result.RemoteCut, c.RemoteCut);
        if (c.Error.empty()) {
            EXPECT_EQ(result.Outcome, uoSent) << result.ErrorText;
            EXPECT_EQ(result.Verification, uvVerified);
        } else if (c.Error == "lost") {
            EXPECT_EQ(result.Outcome, uoFailed);
            EXPECT_FALSE(result.SessionLost);  // there is a session: the job goes on
            // What ended the session, not a third one that was tried.
            EXPECT_EQ(result.ErrorText, "Connection Closed Gracefully.");
        } else if (c.Error == "*") {
            // The server's abort of the transfer (a retry may send it again).
            EXPECT_NE(result.Outcome, uoSent);
        } else {
            EXPECT_EQ(result.Outcome, uoFailed);
            EXPECT_EQ(result.ErrorText, c.Error);
        }
        run.Session->Drop();
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.ControlConnections(), c.Connections);
    }
}

}  // namespace
}  // namespace morva::test

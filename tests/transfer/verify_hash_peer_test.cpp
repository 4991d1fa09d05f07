// Hash verification against the scripted peer, for servers the real daemons are not: the X
// commands alone, a digest of the wrong file caught, and answers that are no digest of the
// asked algorithm, which try the next way and, when none is left, leave the size to decide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/digest.h"
#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

// Plays each case as one complete FTP session against a scripted peer that lists the commands it
// expects and the replies it gives. A table supplies the part that varies: the features offered,
// the exchange after FEAT and the result wanted. The loop puts that exchange between a fixed
// upload and a closing NOOP, sends the file through a fresh uploader and compares the result. The
// order of the commands is thus tested along with the outcome.
TEST(VerifyHashPeer, TheBestWayThatGivesADigestDecidesAndOtherwiseTheSize) {
    const std::string content = Payload(50000, 21);
    // As long as the content, so a check by size alone would let the mismatch through; only the
    // digest tells them apart.
    const std::string other = Payload(50000, 22);
    const std::string size = "SIZE page.html";
    struct Case {
        const char* Name;
        std::string Features;  // the lines of the FEAT reply between its first and last
        Steps Check;           // after FEAT
        TUploadOutcome Outcome;
        std::string HashName;  // empty: none matched
        // Also true when HASH was offered but gave no usable digest; a digest that came and
        // differed leaves it false.
        bool HashUnavailable;
        std::string Error;
    };
    const Steps bySize = {Peer::Expect(size), Peer::Reply("213 50000")};
    // A mismatch is final: the XSHA256 case offers XMD5 too, yet its script has no step for it. An
    // unusable answer moves on instead: the SHA-1 reply to a SHA-512 request carries the content's
    // true digest but is passed over, the 504 then rules out SHA-1, and 213 50000 settles it by
    // size.
    const std::vector<Case> cases = {
        {"XSHA1 alone", " XSHA1\r\n",
         {Peer::Expect("XSHA1 \"page.html\""), Peer::Reply("250 " + Digest("SHA1", content))}, uoSent, "SHA-1", false,
         ""},
        {"XSHA256 of another file", " XSHA256\r\n XMD5\r\n",
         {Peer::Expect("XSHA256 \"page.html\""), Peer::Reply("250 " + Digest("SHA256", other))}, uoFailed, "", false,
         "O SHA-256 de \"page.html\" no servidor não confere com o do arquivo enviado.\nO arquivo deve ser enviado "
         "novamente."},
        {"HASH not a digest, then XMD5", " HASH SHA-256*\r\n XMD5\r\n",
         {Peer::Expect("OPTS HASH SHA-256"), Peer::Reply("200 SHA-256"), Peer::Expect("HASH page.html"),
          Peer::Reply("213 SHA-256 0-50000 computing... page.html"), Peer::Expect("XMD5 \"page.html\""),
          Peer::Reply("250 " + Digest("MD5", content))},
         uoSent, "MD5", false, ""},
        {"HASH of another algorithm, nothing else", " HASH SHA-512;SHA-1*\r\n",
         Join({Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("200 SHA-512"), Peer::Expect("HASH page.html"),
               Peer::Reply("213 SHA-1 0-50000 " + Digest("SHA1", content) + " page.html"),
               Peer::Expect("OPTS HASH SHA-1"), Peer::Reply("504 Not now")},
              bySize),
         uoSent, "", true, ""},
        {"SHA-512 first", " HASH SHA-256;SHA-512;MD5\r\n",
         {Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("200 SHA-512"), Peer::Expect("HASH page.html"),
          Peer::Reply("213 SHA-512 0-49999 " + Digest("SHA512", content) + " page.html")},
         uoSent, "SHA-512", false, ""},
        {"no digest offered", " MDTM\r\n SIZE\r\n", bySize, uoSent, "", true, ""},
        {"no digest offered, size differs", " MDTM\r\n", {Peer::Expect(size), Peer::Reply("213 49999")}, uoFailed, "",
         true, "O servidor tem 49999 de 50000 bytes de \"page.html\".\nO arquivo deve ser enviado novamente."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalFile file("page.html", content);
        // Each line in Features brings its own CR LF, so "211 End" starts a line of its own.
        const Steps script =
            Join(Join(Session(), DataConnectionOpened(true, "STOR page.html")),
                 Join({Peer::ReadData(), Peer::Reply("226 Transfer complete."), Peer::Expect("FEAT"), Peer::Reply("211-Features:\r\n" + c.Features + "211 End")}, c.Check));
        Peer peer(Join(script, {Peer::Expect("NOOP"), Peer::Reply("200 OK")}));
        TUploadRun run(peer.Port(), true);
        run.Configuration.VerifyHash = true;
        // front() is evaluated only on failure, when Connect has already stored an error.
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        const TUploadResult result = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(result.Outcome, c.Outcome) << result.ErrorText;
        EXPECT_EQ(result.HashName, c.HashName);
        EXPECT_EQ(result.HashUnavailable, c.HashUnavailable);
        EXPECT_EQ(result.ErrorText, c.Error);
        // Shows the control connection still answers, after failed checks as well.
        run.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

}  // namespace
}  // namespace morva::test

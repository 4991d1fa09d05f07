// The FTP client's file and directory commands against a scripted FTP peer on loopback:
// each command's line and the replies it takes, the server's features from FEAT and their
// keeping per session, setting a file's time by the features, times as the server writes
// them, and names with line breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "ftp/ftp_client.h"
#include "fixtures/ftp_script.h"

namespace morva::test {
namespace {

// A client connected to the peer without login: after the greeting, only the commands of
// the test go out.
struct Client {
    // The peer must exist first, as its port is read here. The constructor returns with the
    // session open.
    explicit Client(Peer& APeer) {
        Ftp->SetHost("127.0.0.1");
        Ftp->SetPort(APeer.Port());
        // Three times the limit handed to the peers, so the client waits longer than one step of
        // the script may take.
        Ftp->SetReadTimeout(StepLimitMs * 3);  // a silent peer fails the test instead of hanging it
        Ftp->OpenFtpSession(false, 5000);
    }
    // The initializer runs before the constructor's body, which already uses the component. The
    // component is created with a null argument and held by this pointer, so it goes with the
    // Client.
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
};

// What a call gives, as text: its result, or "error <code>" for a refused reply.
std::string Outcome(const std::function<std::string()>& ACall) {
    // Only a refused reply becomes text. Other exceptions, such as a timeout, pass through and
    // fail the test instead of looking like a result.
    try {
        return ACall();
    } catch (const EIdProtocolReplyError& error) {
        return "error " + std::to_string(error.ReplyCode());
    }
}

std::string TimeText(const std::optional<TIdFtpTime>& ATime) {
    // Milliseconds are asked for so that the table can also check how a fraction is read.
    return ATime ? ATime->ToText(true) : std::string("none");
}

// A NOOP after the command: its own reply must come back, so the session is still in step.
Steps InStep() { return {Peer::Expect("NOOP"), Peer::Reply("200 Still in step.")}; }

TEST(FtpCommands, EachCommandSendsItsLineAndTakesOnlyItsReplies) {
    // One row is one command with one answer; the same call appears with several replies to fix
    // which codes it accepts.
    struct Case {
        std::string Line;   // expected on the wire
        std::string Reply;  // the peer's answer
        std::function<std::string(TIdFTP&)> Call;
        std::string Result;
    };
    auto noop = [](TIdFTP& AFtp) {
        AFtp.Noop();
        return std::string();
    };
    // The path is the quoted part of a 257 reply, where a doubled quote stands for one: "/a
    // ""quoted"" b" becomes /a "quoted" b. Without a closed pair of quotes the directory counts as
    // made and the path is empty. Code 250 is refused although it reports success.
    auto mkd = [](TIdFTP& AFtp) { return AFtp.MakeDir("new dir"); };
    auto rmd = [](TIdFTP& AFtp) {
        AFtp.RemoveDir("old");
        return std::string();
    };
    auto dele = [](TIdFTP& AFtp) {
        AFtp.Delete("f.txt");
        return std::string();
    };
    // A fraction is brought to milliseconds: .5 reads as 500, .123456 as 123. Impossible dates,
    // short texts, a bare point or a stray letter give "none", as do the replies 550 and 500. 530
    // raises, because it says something about the login and not about the file.
    auto mdtm = [](TIdFTP& AFtp) { return TimeText(AFtp.FileModTime("f.txt")); };
    // This builds a call for one mode. The inner lambda copies the mode, since the parameter is
    // gone by the time the call runs. Modes are octal literals: 0755 goes out as 755, and 0 as
    // three digits, 000.
    auto chmod = [](int AMode) {
        return [AMode](TIdFTP& AFtp) {
            AFtp.SiteChmod("cgi-bin/a b.cgi", AMode);
            return std::string();
        };
    };
    const std::vector<Case> cases = {
        {"NOOP", "200 OK", noop, ""},
        {"NOOP", "502 Not implemented", noop, "error 502"},
        {"MKD new dir", "257 \"/top/new dir\" created", mkd, "/top/new dir"},
        {"MKD new dir", "257 \"/a \"\"quoted\"\" b\" created", mkd, "/a \"quoted\" b"},
        {"MKD new dir", "257 \"\"\"\" is a quote", mkd, "\""},
        {"MKD new dir", "257 Directory made.", mkd, ""},
        {"MKD new dir", "257 \"/never/closed", mkd, ""},
        {"MKD new dir", "550 Exists.", mkd, "error 550"},
        {"MKD new dir", "250 OK", mkd, "error 250"},
        {"RMD old", "250 Removed.", rmd, ""},
        {"RMD old", "550 Not empty.", rmd, "error 550"},
        {"DELE f.txt", "250 Deleted.", dele, ""},
        {"DELE f.txt", "450 Busy.", dele, "error 450"},
        {"MDTM f.txt", "213 20240229235958", mdtm, "20240229235958.000"},
        {"MDTM f.txt", "213 20240229235958.5", mdtm, "20240229235958.500"},
        {"MDTM f.txt", "213 19991231235959.123456", mdtm, "19991231235959.123"},
        {"MDTM f.txt", "213 20230229000000", mdtm, "none"},  // no 29 February in 2023
        {"MDTM f.txt", "213 20240101246000", mdtm, "none"},
        {"MDTM f.txt", "213 2024", mdtm, "none"},
        {"MDTM f.txt", "213 20240101000000.", mdtm, "none"},
        {"MDTM f.txt", "213 2024010100000x", mdtm, "none"},
        {"MDTM f.txt", "550 No such file.", mdtm, "none"},
        {"MDTM f.txt", "500 Unknown command.", mdtm, "none"},
        {"MDTM f.txt", "530 Not logged in.", mdtm, "error 530"},
        {"SITE CHMOD 755 cgi-bin/a b.cgi", "200 SITE CHMOD command successful", chmod(0755), ""},
        {"SITE CHMOD 640 cgi-bin/a b.cgi", "250 Permissions changed", chmod(0640), ""},
        {"SITE CHMOD 000 cgi-bin/a b.cgi", "200 OK", chmod(0), ""},
        {"SITE CHMOD 644 cgi-bin/a b.cgi", "500 Unknown SITE command", chmod(0644), "error 500"},
        {"SITE CHMOD 644 cgi-bin/a b.cgi", "550 Operation not permitted", chmod(0644), "error 550"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line + " -> " + c.Reply);
        // The script is the greeting, the one command with its answer, and then the NOOP exchange.
        // The peer is declared before the client, so it also outlives it.
        Peer peer(Join({Peer::Reply("220 ready"), Peer::Expect(c.Line), Peer::Reply(c.Reply)}, InStep()), StepLimitMs);
        Client client(peer);
        EXPECT_EQ(Outcome([&] { return c.Call(*client.Ftp); }), c.Result);
        // Had the call left a reply unread or sent a command too many, this NOOP would meet the
        // wrong line and the check would fail.
        client.Ftp->Noop();
        ExpectScriptDone(peer);
        // Comparing the whole list also shows that no unexpected command went out between the two.
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{c.Line, "NOOP"}));
    }
}

TEST(FtpCommands, RenameSendsRnfrThenRntoAndStopsAtARefusal) {
    struct Case {
        // The script holds just the rename exchange; greeting and NOOP are added around it in the
        // loop.
        Steps Script;
        std::string Result;
        std::vector<std::string> Commands;
    };
    // RNFR has to be answered by 350 before RNTO goes out. In the second row 550 ends the call, so
    // the command list goes straight on to NOOP. A refused RNTO in the third row reaches the
    // caller with its own code.
    const std::vector<Case> cases = {
        {{Peer::Expect("RNFR a b"), Peer::Reply("350 Ready for RNTO."), Peer::Expect("RNTO c d"),
          Peer::Reply("250 Renamed.")},
         "",
         {"RNFR a b", "RNTO c d", "NOOP"}},
        {{Peer::Expect("RNFR a b"), Peer::Reply("550 No such file.")}, "error 550", {"RNFR a b", "NOOP"}},
        {{Peer::Expect("RNFR a b"), Peer::Reply("350 Ready for RNTO."), Peer::Expect("RNTO c d"),
          Peer::Reply("553 Not allowed.")},
         "error 553",
         {"RNFR a b", "RNTO c d", "NOOP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Result);
        Peer peer(Join(Join({Peer::Reply("220 ready")}, c.Script), InStep()), StepLimitMs);
        Client client(peer);
        EXPECT_EQ(Outcome([&] {
                      client.Ftp->Rename("a b", "c d");
                      return std::string();
                  }),
                  c.Result);
        client.Ftp->Noop();
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), c.Commands);
    }
}

// A name with CR or LF would end the command early and start one of the server's choosing:
// nothing of such a call goes out, not even the commands that would come before it.
TEST(FtpCommands, NamesWithLineBreaksNeverReachTheWire) {
    // Sent as it stands, this name would make two commands, the second being DELE victim.
    const std::string bad = "x\r\nDELE victim";
    // Each row is labelled by the command that would have carried the name. For Rename both names
    // are tested, the second with a bare LF, and a bad second name must also keep RNFR from going
    // out.
    const std::vector<std::pair<std::string, std::function<void(TIdFTP&)>>> cases = {
        {"MKD", [&](TIdFTP& AFtp) { AFtp.MakeDir(bad); }},
        {"RMD", [&](TIdFTP& AFtp) { AFtp.RemoveDir(bad); }},
        {"DELE", [&](TIdFTP& AFtp) { AFtp.Delete(bad); }},
        {"RNFR", [&](TIdFTP& AFtp) { AFtp.Rename(bad, "ok"); }},
        {"RNTO", [&](TIdFTP& AFtp) { AFtp.Rename("ok", "x\nDELE victim"); }},
        {"MDTM", [&](TIdFTP& AFtp) { AFtp.FileModTime(bad); }},
        {"MFMT", [&](TIdFTP& AFtp) { AFtp.SetFileModTime(bad, TIdFtpTime{}); }},
        {"REST STOR",
         [&](TIdFTP& AFtp) {
             // The 10 asks for a restart, so a REST command would come ahead of the one with the
             // name. The check has to happen before that.
             TMemoryStream source;
             AFtp.ResumeStoreData(source, bad, 10);
         }},
        {"RETR",
         [&](TIdFTP& AFtp) {
             TMemoryStream dest;
             AFtp.RetrieveData(bad, dest, 10);
         }},
        {"HASH", [&](TIdFTP& AFtp) { AFtp.RangeHash(bad, {haSha256, false}, 10); }},
        {"XSHA256", [&](TIdFTP& AFtp) { AFtp.RangeHash(bad, {haSha256, true}, 10); }},
        {"LIST", [&](TIdFTP& AFtp) { AFtp.List(bad); }},
        {"NLST", [&](TIdFTP& AFtp) { AFtp.NameList(bad); }},
        {"MLSD", [&](TIdFTP& AFtp) { AFtp.MachineList(bad); }},
    };
    // One peer serves all calls, and its script knows only the greeting and NOOP. A command that
    // slipped out, even a harmless FEAT or REST, would break the script.
    Peer peer(Join({Peer::Reply("220 ready")}, InStep()), StepLimitMs);
    Client client(peer);
    for (const auto& [name, call] : cases) {
        try {
            call(*client.Ftp);
            // ADD_FAILURE records the failure and goes on, so the remaining calls are still tried.
            ADD_FAILURE() << name << ": accepted";
        } catch (const EIdException& error) {
            // The text is compared because EIdException alone would also accept other failures of
            // the client.
            EXPECT_STREQ(error.what(), "An FTP command may not contain a line break.") << name;
        }
    }
    client.Ftp->Noop();
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"NOOP"}));
}

// The features as one text: the flags that are set, MLST with its facts.
std::string Summary(const TIdFtpFeatures& AFeatures) {
    // The order is fixed here and does not follow the server's list, so expected texts can be
    // compared directly.
    std::string text;
    auto add = [&](bool AFlag, const std::string& AName) {
        if (AFlag) text += (text.empty() ? "" : " ") + AName;
    };
    // The facts stand in brackets, which keeps "MLST()", offered without facts, apart from MLST
    // not offered at all.
    if (AFeatures.Mlst) {
        std::string facts;
        for (const std::string& fact : AFeatures.MlstFacts) facts += (facts.empty() ? "" : ",") + fact;
        add(true, "MLST(" + facts + ")");
    }
    add(AFeatures.Mfmt, "MFMT");
    add(AFeatures.Mdtm, "MDTM");
    add(AFeatures.Size, "SIZE");
    add(AFeatures.RestStream, "REST-STREAM");
    add(AFeatures.Utf8, "UTF8");
    add(AFeatures.Epsv, "EPSV");
    add(AFeatures.Hash, "HASH");
    return text;
}

TEST(FtpCommands, FeaturesComeFromTheIndentedLinesOfTheFeatReply) {
    struct Case {
        std::string Reply;
        std::string Features;  // Summary, or "error <code>"
        // Counts the feature lines kept, known or not, without the first and last line of the
        // reply.
        std::size_t Lines;
    };
    // Names are recognised in any letter case, and facts come out in small letters without the "*"
    // mark: "size*;Type*;modify*;perm;" gives size,type,modify,perm. The replies 500 and 502 mean
    // a server without features and give an empty set, while 530 raises.
    const std::vector<Case> cases = {
        {"211-Extensions supported:\r\n MLST size*;Type*;modify*;perm;\r\n mfmt\r\n MDTM\r\n Size\r\n"
         " REST STREAM\r\n UTF8\r\n EPSV\r\n HASH SHA-1;SHA-256*;MD5\r\n211 End.",
         "MLST(size,type,modify,perm) MFMT MDTM SIZE REST-STREAM UTF8 EPSV HASH", 8},
        // REST without STREAM is not the stream restart; unknown features are kept as lines.
        {"211-Features:\r\n MDTM\r\n REST\r\n LANG EN*\r\n TVFS\r\n211 End", "MDTM", 4},
        {"211-Features:\r\n mlst\r\n211 end", "MLST()", 1},
        // ProFTPD's list as it is on the wire with mod_tls and mod_digest: its short lines
        // " CCC" and " MD5" are features, and the reply goes on to "211 End".
        {"211-Features:\r\n AUTH TLS\r\n CCC\r\n CLNT\r\n EPRT\r\n EPSV\r\n HASH SHA-1*;SHA-256;SHA-512;MD5\r\n"
         " HOST\r\n LANG en-US*\r\n MD5\r\n MDTM\r\n MFF modify;UNIX.group;UNIX.mode;\r\n MFMT\r\n"
         " MLST modify*;perm*;size*;type*;unique*;UNIX.group*;UNIX.groupname*;UNIX.mode*;UNIX.owner*;"
         "UNIX.ownername*;\r\n PBSZ\r\n PROT\r\n RANG STREAM\r\n REST STREAM\r\n SIZE\r\n SSCN\r\n TVFS\r\n"
         " XCRC\r\n XMD5\r\n XSHA1\r\n XSHA256\r\n211 End",
         "MLST(modify,perm,size,type,unique,unix.group,unix.groupname,unix.mode,unix.owner,unix.ownername) MFMT MDTM "
         "SIZE REST-STREAM EPSV HASH",
         24},
        {"211 No features.", "", 0},
        {"500 FEAT not understood.", "", 0},
        {"502 Not implemented.", "", 0},
        {"530 Please log in first.", "error 530", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reply);
        Peer peer(Join({Peer::Reply("220 ready"), Peer::Expect("FEAT"), Peer::Reply(c.Reply)}, InStep()), StepLimitMs);
        Client client(peer);
        // Declared outside the call so that it stays 0 when Features raises, which is what the 530
        // row expects.
        std::size_t lines = 0;
        EXPECT_EQ(Outcome([&] {
                      const TIdFtpFeatures& features = client.Ftp->Features();
                      lines = features.Lines.size();
                      return Summary(features);
                  }),
                  c.Features);
        EXPECT_EQ(lines, c.Lines);
        client.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

// The ways to hash a range (or, AWhole, a whole file), as one text: "HASH SHA-256, XSHA1".
std::string HashSummary(const TIdFtpFeatures& AFeatures, bool AWhole = false) {
    std::string text;
    // AWhole selects the list for whole files; the two lists differ in which algorithms they allow
    // and in their order.
    for (const TIdFtpRangeHash& hash : AWhole ? AFeatures.FileHashes() : AFeatures.RangeHashes()) {
        const std::string name = HashAlgorithmName(hash.Algorithm);
        std::string command = name;
        // The X commands are named without the hyphen, so SHA-256 becomes XSHA256, while HASH
        // keeps the name as it is.
        command.erase(std::remove(command.begin(), command.end(), '-'), command.end());
        text += (text.empty() ? "" : ", ") + (hash.XCommand ? "X" + command : "HASH " + name);
    }
    return text;
}

TEST(FtpCommands, RangeHashesAreOfferedBestFirstAndHashOnlyWithRang) {
    // Ranges are ordered by algorithm, with HASH ahead of the X command of the same algorithm.
    // SHA-512 and CRC32 are not offered for ranges even when listed. An X command needs no RANG,
    // as it carries its offsets itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // ProFTPD's mod_digest lists its algorithms with the selected one marked, and the X commands.
        {" HASH SHA-1*;SHA-256;SHA-512;MD5;CRC32\r\n RANG STREAM\r\n XCRC\r\n XMD5\r\n XSHA1\r\n XSHA256\r\n",
         "HASH SHA-256, XSHA256, HASH SHA-1, XSHA1, HASH MD5, XMD5"},
        {" hash md5;sha-1\r\n rang stream\r\n", "HASH SHA-1, HASH MD5"},
        // HASH without RANG hashes the whole file, which may be longer than the part.
        {" HASH SHA-256*;MD5\r\n XMD5\r\n", "XMD5"},
        {" RANG STREAM\r\n HASH\r\n", ""},
        {" HASH CRC32;SHA-512\r\n RANG STREAM\r\n XCRC\r\n", ""},
        {" MDTM\r\n SIZE\r\n", ""},
    };
    for (const auto& [lines, expected] : cases) {
        SCOPED_TRACE(lines);
        std::vector<std::string> reply{"211-Features:"};
        // SplitHead shortens its argument, so the loop works on a copy and ends when that is
        // empty. Only CR LF is cut off; the leading blank that marks a feature line stays.
        for (std::string rest = lines; !rest.empty();) reply.push_back(SplitHead(rest, "\r\n"));
        reply.push_back("211 End");
        // Parse takes the reply's lines directly, so these cases need no peer.
        EXPECT_EQ(HashSummary(TIdFtpFeatures::Parse(reply)), expected);
    }
}

TEST(FtpCommands, FileHashesAreOfferedStrongestFirstWithHashBeforeTheXCommands) {
    // Here the form counts first: the HASH algorithms from the strongest down, then the X commands
    // in the same order. SHA-512 is included, and RANG plays no part.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" HASH SHA-1*;SHA-256;SHA-512;MD5;CRC32\r\n RANG STREAM\r\n XCRC\r\n XMD5\r\n XSHA1\r\n XSHA256\r\n",
         "HASH SHA-512, HASH SHA-256, HASH SHA-1, HASH MD5, XSHA256, XSHA1, XMD5"},
        // A whole file needs no range.
        {" HASH md5;sha-256\r\n", "HASH SHA-256, HASH MD5"},
        {" HASH SHA-256*;MD5\r\n XMD5\r\n", "HASH SHA-256, HASH MD5, XMD5"},
        {" XSHA1\r\n XMD5\r\n", "XSHA1, XMD5"},
        // Algorithms listed without HASH itself, and HASH of none worth the name.
        {" RANG STREAM\r\n XCRC\r\n", ""},
        {" HASH CRC32\r\n", ""},
        {" HASH\r\n", ""},
    };
    for (const auto& [lines, expected] : cases) {
        SCOPED_TRACE(lines);
        std::vector<std::string> reply{"211-Features:"};
        for (std::string rest = lines; !rest.empty();) reply.push_back(SplitHead(rest, "\r\n"));
        reply.push_back("211 End");
        // The true asks for whole-file hashes; without it the same lines would be judged by the
        // rules for ranges.
        EXPECT_EQ(HashSummary(TIdFtpFeatures::Parse(reply), true), expected);
    }
}

// A server's answer is outside input: only a digest of the asked algorithm, from the file's
// first byte and of the algorithm's length, is taken.
TEST(FtpCommands, FileHashTakesOnlyADigestOfTheAskedAlgorithmFromTheFilesStart) {
    // A hex digit carries 4 bits, so a SHA-512 digest has 512 / 4 = 128 digits and a SHA-256
    // digest 64. The lengths are what some rows below get wrong on purpose.
    const std::string sha512(128, 'c');
    const std::string sha256(64, 'a');
    struct Case {
        const char* Name;
        TIdFtpRangeHash Hash;
        std::string FileName;
        // Empty steps mean that the call must send nothing at all.
        Steps Exchange;
        std::string Result;  // the digest, or "none"
    };
    // The second field chooses the command: false for HASH, true for the X command of that
    // algorithm.
    const TIdFtpRangeHash bySha512{haSha512, false};
    // HASH itself names no algorithm, so OPTS HASH has to select it first, and both exchanges
    // belong to one call.
    auto hash = [](const std::string& AReply) {
        return Steps{Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("200 SHA-512"), Peer::Expect("HASH my file.bin"),
                     Peer::Reply(AReply)};
    };
    // A HASH answer needs code 213, the asked algorithm, a range starting at 0 and a digest of
    // full length in hex; an X command may answer 250 or 213. The end of the range may vary, even
    // 0-0 for an empty file, but not be negative. Digests come back in small letters. A name with
    // a quote is not sent, as the X commands put names in quotes.
    const std::vector<Case> cases = {
        {"HASH", bySha512, "my file.bin", hash("213 SHA-512 0-1000 " + sha512 + " my file.bin"), sha512},
        {"HASH in capitals, two lines", bySha512, "my file.bin",
         hash("213-Computing SHA-512 digest\r\n213 sha-512 0-5 " + std::string(128, 'C') + " my file.bin"), sha512},
        {"HASH of an empty file", bySha512, "my file.bin", hash("213 SHA-512 0-0 " + sha512 + " my file.bin"), sha512},
        {"HASH from elsewhere", bySha512, "my file.bin", hash("213 SHA-512 10-1000 " + sha512 + " my file.bin"),
         "none"},
        {"HASH by another algorithm", bySha512, "my file.bin", hash("213 SHA-256 0-1000 " + sha256 + " my file.bin"),
         "none"},
        {"HASH, digest of another length", bySha512, "my file.bin",
         hash("213 SHA-512 0-1000 " + sha256 + " my file.bin"), "none"},
        {"HASH, digest that is not hex", bySha512, "my file.bin",
         hash("213 SHA-512 0-1000 " + std::string(127, 'c') + "g my file.bin"), "none"},
        {"HASH, range that is no range", bySha512, "my file.bin", hash("213 SHA-512 0-x " + sha512 + " my file.bin"),
         "none"},
        {"HASH, negative end", bySha512, "my file.bin", hash("213 SHA-512 0--1 " + sha512 + " my file.bin"), "none"},
        {"HASH, no range", bySha512, "my file.bin", hash("213 SHA-512 " + sha512), "none"},
        {"HASH refused", bySha512, "my file.bin", hash("550 my file.bin: No such file"), "none"},
        {"HASH answered by another code", bySha512, "my file.bin",
         hash("250 SHA-512 0-1000 " + sha512 + " my file.bin"), "none"},
        {"OPTS HASH refused", bySha512, "my file.bin",
         {Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("504 Unsupported algorithm")}, "none"},
        // The X commands hash the whole file when given no offsets.
        {"XSHA256", {haSha256, true}, "my file.bin",
         {Peer::Expect("XSHA256 \"my file.bin\""), Peer::Reply("250-Computing SHA256 digest\r\n250 " + sha256)},
         sha256},
        {"XMD5 213 with text", {haMd5, true}, "f",
         {Peer::Expect("XMD5 \"f\""), Peer::Reply("213 " + std::string(32, 'b') + " f")}, std::string(32, 'b')},
        {"XSHA1 not a digest", {haSha1, true}, "f", {Peer::Expect("XSHA1 \"f\""), Peer::Reply("250 done")}, "none"},
        {"XSHA256 refused", {haSha256, true}, "f", {Peer::Expect("XSHA256 \"f\""), Peer::Reply("500 Unknown")},
         "none"},
        {"XSHA256 of a name with a quote", {haSha256, true}, "a\"b", {}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Join(Join({Peer::Reply("220 ready")}, c.Exchange), InStep()), StepLimitMs);
        Client client(peer);
        // Refusals and unusable answers give an empty result and do not raise. "none" is no hex
        // text, so it cannot be confused with a digest.
        EXPECT_EQ(client.Ftp->FileHash(c.FileName, c.Hash).value_or("none"), c.Result);
        client.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

// OPTS HASH goes out once while its algorithm stays selected, again for another one, and
// again in a new session.
TEST(FtpCommands, FileHashSelectsItsAlgorithmOncePerSession) {
    const std::string sha512(128, 'c');
    const std::string md5(32, 'd');
    // The script lists exactly the OPTS lines expected: none before "HASH b", since SHA-512 is
    // still selected, and one whenever the algorithm changes. AcceptControl takes the second
    // connection, where selection starts afresh.
    Peer peer({Peer::Reply("220 ready"), Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("200 SHA-512"),
               Peer::Expect("HASH a"), Peer::Reply("213 SHA-512 0-1 " + sha512 + " a"), Peer::Expect("HASH b"),
               Peer::Reply("213 SHA-512 0-1 " + sha512 + " b"), Peer::Expect("OPTS HASH MD5"), Peer::Reply("200 MD5"),
               Peer::Expect("HASH c"), Peer::Reply("213 MD5 0-1 " + md5 + " c"), Peer::Expect("OPTS HASH SHA-512"),
               Peer::Reply("504 No"), Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("200 SHA-512"),
               Peer::Expect("HASH d"), Peer::Reply("213 SHA-512 0-1 " + sha512 + " d"), Peer::AcceptControl(),
               Peer::Reply("220 again"), Peer::Expect("OPTS HASH SHA-512"), Peer::Reply("200 SHA-512"),
               Peer::Expect("HASH e"), Peer::Reply("213 SHA-512 0-1 " + sha512 + " e")},
              StepLimitMs);
    Client client(peer);
    EXPECT_EQ(client.Ftp->FileHash("a", {haSha512, false}).value_or("none"), sha512);
    EXPECT_EQ(client.Ftp->FileHash("b", {haSha512, false}).value_or("none"), sha512);
    EXPECT_EQ(client.Ftp->FileHash("c", {haMd5, false}).value_or("none"), md5);
    // A refusal leaves nothing selected that is known: the next call asks again.
    EXPECT_EQ(client.Ftp->FileHash("x", {haSha512, false}).value_or("none"), "none");
    // The script has OPTS again here, directly after the refused one. The earlier MD5 is not
    // assumed to be still in force either.
    EXPECT_EQ(client.Ftp->FileHash("d", {haSha512, false}).value_or("none"), sha512);
    client.Ftp->CloseConnection();
    client.Ftp->OpenFtpSession(false, 5000);
    // The algorithm is the one used last before the close, yet it is selected again, because the
    // server's choice ended with its session.
    EXPECT_EQ(client.Ftp->FileHash("e", {haSha512, false}).value_or("none"), sha512);
    ExpectScriptDone(peer);
}

TEST(FtpCommands, RangeHashTakesOnlyADigestOfTheAskedAlgorithmAndRange) {
    const std::string sha256(64, 'a');
    // Forty digits in mixed case: the right length for SHA-1, too short for SHA-256, and a check
    // that the result comes back in small letters.
    const std::string sha1 = "0123456789ABCDEF0123456789abcdef01234567";
    struct Case {
        const char* Name;
        TIdFtpRangeHash Hash;
        std::string FileName;
        Steps Exchange;
        std::string Result;  // the digest, or "none"
    };
    const TIdFtpRangeHash byHash{haSha256, false};
    const std::string name = "my file.bin";
    // OPTS HASH, RANG and HASH answered AReply, then (AReset) the range cleared.
    auto hash = [](const std::string& AReply, bool AReset = true) {
        // A length of 1000 becomes RANG 0 999, as the end in RANG is the last byte included. The X
        // commands below get 0 and 1000 instead.
        Steps steps = {Peer::Expect("OPTS HASH SHA-256"), Peer::Reply("200 SHA-256"), Peer::Expect("RANG 0 999"),
                       Peer::Reply("350 Transferring byte range of 1000 bytes starting from 0"),
                       Peer::Expect("HASH my file.bin"), Peer::Reply(AReply)};
        // RANG 1 0, a start behind its end, clears the range, so it cannot limit a later command.
        // It is expected after a refused HASH too; rows without it write out the answer to the
        // reset themselves.
        if (AReset)
            steps = Join(steps, {Peer::Expect("RANG 1 0"), Peer::Reply("350 Restarting at 1. End marker reset.")});
        return steps;
    };
    // For 1000 bytes the stated range may end at 999 or at 1000, as servers count differently;
    // 0-998 or a start of 1 is another range and gives "none". A refused reset does not cost the
    // digest already received. After a refused OPTS or RANG no range is set, so no reset is sent.
    const std::vector<Case> cases = {
        // The end the server states: the last byte hashed, or the first one not.
        {"HASH, last byte", byHash, name, hash("213 SHA-256 0-999 " + sha256 + " my file.bin"), sha256},
        {"HASH, first byte not", byHash, name, hash("213 sha-256 0-1000 " + sha256 + " my file.bin"),
         sha256},
        // ProFTPD's form: a line before the answer.
        {"HASH, two lines", byHash, name,
         hash("213-Computing SHA-256 digest\r\n213 SHA-256 0-1000 " + sha256 + " my file.bin"), sha256},
        {"HASH of another range", byHash, name, hash("213 SHA-256 0-998 " + sha256 + " my file.bin"),
         "none"},
        {"HASH from elsewhere", byHash, name, hash("213 SHA-256 1-1000 " + sha256 + " my file.bin"),
         "none"},
        {"HASH by another algorithm", byHash, name, hash("213 SHA-1 0-999 " + sha1 + " my file.bin"),
         "none"},
        {"HASH, short digest", byHash, name, hash("213 SHA-256 0-999 " + sha1 + " my file.bin"),
         "none"},
        {"HASH refused", byHash, name, hash("550 my file.bin: No such file"), "none"},
        {"HASH: reset refused", byHash, name,
         Join(hash("213 SHA-256 0-999 " + sha256 + " my file.bin", false),
              {Peer::Expect("RANG 1 0"), Peer::Reply("501 Bad range")}),
         sha256},
        {"OPTS HASH refused", byHash, name,
         {Peer::Expect("OPTS HASH SHA-256"), Peer::Reply("504 Unsupported algorithm")}, "none"},
        {"RANG refused", byHash, name,
         {Peer::Expect("OPTS HASH SHA-256"), Peer::Reply("200 SHA-256"), Peer::Expect("RANG 0 999"),
          Peer::Reply("500 RANG not understood")},
         "none"},
        {"XSHA1 250", {haSha1, true}, "my file.bin",
         {Peer::Expect("XSHA1 \"my file.bin\" 0 1000"), Peer::Reply("250 " + sha1)},
         "0123456789abcdef0123456789abcdef01234567"},
        {"XSHA256 213", {haSha256, true}, "f", {Peer::Expect("XSHA256 \"f\" 0 1000"), Peer::Reply("213 " + sha256)},
         sha256},
        {"XSHA256, two lines", {haSha256, true}, "f",
         {Peer::Expect("XSHA256 \"f\" 0 1000"),
          Peer::Reply("250-Computing SHA256 digest\r\n250 " + std::string(64, 'A'))},
         sha256},
        {"XMD5 with text", {haMd5, true}, "f",
         {Peer::Expect("XMD5 \"f\" 0 1000"), Peer::Reply("250 " + std::string(32, 'b') + " f")},
         std::string(32, 'b')},
        {"XSHA256 not a digest", {haSha256, true}, "f",
         {Peer::Expect("XSHA256 \"f\" 0 1000"), Peer::Reply("250 OK, computed")}, "none"},
        {"XSHA256 refused", {haSha256, true}, "f",
         {Peer::Expect("XSHA256 \"f\" 0 1000"), Peer::Reply("500 Unknown command")}, "none"},
        {"XSHA256 of a name with a quote", {haSha256, true}, "a\"b", {}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer(Join(Join({Peer::Reply("220 ready")}, c.Exchange), InStep()), StepLimitMs);
        Client client(peer);
        // Only the length is passed; the range starts at the file's first byte.
        const std::optional<std::string> digest = client.Ftp->RangeHash(c.FileName, c.Hash, 1000);
        EXPECT_EQ(digest.value_or("none"), c.Result);
        // With RANG involved this matters more than elsewhere: an unread answer to the reset would
        // turn up here as the reply to NOOP.
        client.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

TEST(FtpCommands, FeaturesAreAskedForOncePerSessionAndAgainAfterAReconnect) {
    // Two sessions in one script. A FEAT sent too often would meet a step that expects something
    // else.
    Peer peer({Peer::Reply("220 ready"), Peer::Expect("FEAT"), Peer::Reply("211-F\r\n MDTM\r\n211 E"),
               Peer::AcceptControl(), Peer::Reply("220 again"), Peer::Expect("FEAT"),
               Peer::Reply("530 Log in first."),  // a refusal is not kept
               Peer::Expect("FEAT"), Peer::Reply("211-F\r\n MFMT\r\n211 E")},
              StepLimitMs);
    Client client(peer);
    EXPECT_EQ(Summary(client.Ftp->Features()), "MDTM");
    // Answered from the kept features; the script has no second FEAT in this session.
    EXPECT_EQ(Summary(client.Ftp->Features()), "MDTM");
    client.Ftp->CloseConnection();
    // Closed: the kept features are gone with the session.
    EXPECT_THROW(client.Ftp->Features(), EIdException);
    client.Ftp->OpenFtpSession(false, 5000);
    // The 530 raises and must not be remembered as "no features"; otherwise the next call would
    // return an empty set without asking.
    EXPECT_THROW(client.Ftp->Features(), EIdProtocolReplyError);
    EXPECT_EQ(Summary(client.Ftp->Features()), "MFMT");
    EXPECT_EQ(Summary(client.Ftp->Features()), "MFMT");
    ExpectScriptDone(peer);
    // Six calls of Features, three FEAT commands: two calls were answered from what was kept, and
    // the one on the closed connection sent nothing.
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"FEAT", "FEAT", "FEAT"}));
}

TEST(FtpCommands, SetFileModTimeUsesMfmtWhenOfferedAndTheTwoArgumentMdtmOtherwise) {
    struct Case {
        std::string FeatReply;
        std::string Command;
    };
    // MFMT wins when both are listed. A server that refuses FEAT is treated like one without MFMT,
    // so the time still goes out by MDTM.
    const std::vector<Case> cases = {
        {"211-F\r\n MDTM\r\n MFMT\r\n211 E", "MFMT"},
        {"211-F\r\n MDTM\r\n211 E", "MDTM"},
        {"502 No.", "MDTM"},
    };
    // The last field, 678 milliseconds, does not appear in the commands below: the time is sent as
    // 14 digits, down to the second.
    const TIdFtpTime time{2024, 1, 2, 3, 4, 5, 678};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.FeatReply);
        const std::string first = c.Command + " 20240102030405 a.txt";
        // The second call must not ask FEAT again, and its name with a blank goes out unquoted.
        const std::string second = c.Command + " 20240102030405 b c.txt";
        Peer peer(Join({Peer::Reply("220 ready"), Peer::Expect("FEAT"), Peer::Reply(c.FeatReply), Peer::Expect(first),
                        Peer::Reply("213 Modify=20240102030405; a.txt"), Peer::Expect(second),
                        Peer::Reply("550 Not allowed.")},
                       InStep()),
                  StepLimitMs);
        Client client(peer);
        client.Ftp->SetFileModTime("a.txt", time);
        // The reply 213 was accepted in the first call; a 550 has to reach the caller, as a time
        // that was not set would otherwise go unnoticed.
        EXPECT_EQ(Outcome([&] {
                      client.Ftp->SetFileModTime("b c.txt", time);
                      return std::string();
                  }),
                  "error 550");
        client.Ftp->Noop();
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"FEAT", first, second, "NOOP"}));
    }
}

TEST(FtpCommands, TimesReadAndWriteTheServersFormAndConvertToUnixTime) {
    struct Case {
        std::string Text;
        std::int64_t UnixMs;
    };
    // 1 March 2000 is day 11017, times 86400000 ms, and is right only if 29 February 2000 is
    // counted. The last row lies before 1970: -1 has to round down to day -1 with 86399999 ms
    // left, whereas plain integer division would give day 0.
    const std::vector<Case> cases = {
        {"19700101000000.000", 0},
        {"20000301000000.000", 951868800000},
        {"20240229235958.500", 1709251198500},
        {"19691231235959.999", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::optional<TIdFtpTime> time = TIdFtpTime::FromText(c.Text);
        // ASSERT, because the lines below dereference the value.
        ASSERT_TRUE(time.has_value());
        EXPECT_EQ(time->UnixMs(), c.UnixMs);
        // The way back has to give an equal time, milliseconds included, so no step may lose
        // precision.
        EXPECT_EQ(TIdFtpTime::FromUnixMs(c.UnixMs), *time);
        EXPECT_EQ(time->ToText(true), c.Text);
        // Without the argument the fraction is left out: the first 14 characters are year to
        // second.
        EXPECT_EQ(time->ToText(), c.Text.substr(0, 14));
    }
}

}  // namespace
}  // namespace morva::test

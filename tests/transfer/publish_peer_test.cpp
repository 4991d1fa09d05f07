// Publishing against the scripted FTP peer, for servers the real daemon is not: LIST only
// (no MLSD) in Unix, DOS and VMS format, where MDTM decides between files of the same size;
// no MFMT, so the time is set with the two-argument MDTM (and a server that refuses it still
// works); a server that does not rename over an existing file (DELE, then RNFR/RNTO again);
// folders below listed from inside. Faults, each failing the job with a message naming the
// path: a listing cut off, a file where a folder must go and the reverse, a name with a line
// break, a folder the server will not make, a file the server does not confirm whole or will
// not rename, a local folder missing or unreadable. A server that will not set a file's mode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

const TIdFtpTime LocalTime{2025, 3, 10, 12, 30, 15, 0};
const TIdFtpTime Earlier{2025, 3, 10, 11, 30, 15, 0};
const std::string FeaturesWithoutMfmt = "211-Features:\r\n MDTM\r\n SIZE\r\n211 End";

// A.TXT (100 bytes) and B.TXT (200 bytes), both with LocalTime, in a folder of their own.
class TSiteFolder {
public:
    TSiteFolder() {
        for (const auto& [name, size] : {std::pair{"A.TXT", 100}, std::pair{"B.TXT", 200}}) {
            const fs::path path = fs::path(FFolder.Path()) / name;
            std::ofstream(path, std::ios::binary) << Payload(static_cast<std::size_t>(size), size);
            fs::last_write_time(path,
                                std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                    std::chrono::milliseconds(LocalTime.UnixMs()))));
        }
    }
    const std::string& Path() const { return FFolder.Path(); }

private:
    TTempFolder FFolder;
};

Steps Listing(bool APassive, const std::vector<std::string>& ALines) {
    std::string data;
    for (const std::string& line : ALines) data += line + "\r\n";
    return Join(DataConnectionOpened(APassive, "LIST -a"),
                {Peer::WriteData(data), Peer::CloseData(), Peer::Reply("226 Transfer complete.")});
}

TEST(PublishOnListOnlyServers, EachFormatIsComparedAndTheChangedFileRenamedOntoItsName) {
    struct Case {
        const char* Name;
        std::vector<std::string> Lines;
        bool MdtmForB;          // VMS sizes are block counts: B.TXT is asked too
        std::string RntoReply;  // to the first RNTO of B.TXT
        std::string TimeReply;  // to the two-argument MDTM
    };
    const std::vector<Case> cases = {
        {"Unix, RNTO over a file refused, time set",
         {"total 8", "-rw-r--r--   1 web  web   100 Mar 10 12:30 A.TXT",
          "-rw-r--r--   1 web  web   150 Mar  9 08:00 B.TXT", "drwxr-xr-x   2 web  web  4096 Mar  9 08:00 .",
          "drwxr-xr-x   2 web  web  4096 Mar  9 08:00 .."},
         false,
         "553 Rename failed: file exists.",
         "213 Modify=20250310123015; B.TXT"},
        {"DOS, time refused",
         {"03-10-25  12:30PM                  100 A.TXT", "03-09-25  08:00AM                  150 B.TXT"},
         false,
         "250 Renamed.",
         "501 Syntax error in parameters."},
        {"VMS, both asked by MDTM",
         {"Directory DISK$WEB:[SITE]", "", "A.TXT;1   1/3   10-MAR-2025 12:30:15  [WEB]  (RWED,RWED,RE,RE)",
          "B.TXT;4   1/3   9-MAR-2025 08:00:00  [WEB]  (RWED,RWED,RE,RE)", "", "Total of 2 files, 2/6 blocks."},
         true,
         "250 Renamed.",
         "213 OK"},
    };
    for (const Case& c : cases) {
        for (const bool passive : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (passive ? ", passive" : ", active"));
            TSiteFolder site;
            Steps script = Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)});
            script = Join(script, Listing(passive, c.Lines));
            script = Join(script, {Peer::Expect("MDTM A.TXT"), Peer::Reply("213 " + LocalTime.ToText())});
            if (c.MdtmForB) script = Join(script, {Peer::Expect("MDTM B.TXT"), Peer::Reply("213 " + Earlier.ToText())});
            // In passive mode the next transfer's PASV goes with the SIZE.
            script = Join(script, passive ? JobUpload(".B.morva-part.TXT", 200)
                                          : WholeUpload(false, ".B.morva-part.TXT", 200));
            // The burst at the end: the part's time, then its rename.
            script = Join(script, {Peer::Expect("MDTM " + LocalTime.ToText() + " .B.morva-part.TXT"),
                                   Peer::Reply(c.TimeReply)});
            script = Join(script, {Peer::Expect("RNFR .B.morva-part.TXT"), Peer::Reply("350 Ready."),
                                   Peer::Expect("RNTO B.TXT"), Peer::Reply(c.RntoReply)});
            if (c.RntoReply[0] != '2')
                script = Join(script, {Peer::Expect("DELE B.TXT"), Peer::Reply("250 Deleted."),
                                       Peer::Expect("RNFR .B.morva-part.TXT"), Peer::Reply("350 Ready."),
                                       Peer::Expect("RNTO B.TXT"), Peer::Reply("250 Renamed.")});
            // A time refused with the rename is asked once more alone, of the file under its name.
            if (c.TimeReply[0] != '2')
                script = Join(script, {Peer::Expect("MDTM " + LocalTime.ToText() + " B.TXT"), Peer::Reply(c.TimeReply)});
            Peer peer(script);
            TUploadRun run(peer.Port(), passive);
            ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
            TPublisher publisher(*run.Uploader);
            std::vector<std::string> notices;
            publisher.OnNotice = [&](TPublisher*, const TPublishNotice& ANotice) {
                notices.push_back(PublishNoticeText(ANotice));
            };
            TPublishOptions options;
            options.Mode = pmMirror;
            const TPublishPlan plan = publisher.MakePlan(site.Path(), options);
            ASSERT_EQ(plan.Entries.size(), 2u);
            EXPECT_EQ(plan.Entries[0].Action, paSkip);
            EXPECT_EQ(plan.Entries[0].Reason, prSame);
            EXPECT_EQ(plan.Entries[1].Action, paSend);
            EXPECT_EQ(plan.Entries[1].Reason, c.MdtmForB ? prNewerLocally : prSizeDiffers);
            const TPublishResult result = publisher.Run(plan);
            EXPECT_TRUE(result.Complete()) << result.ErrorText;
            EXPECT_EQ(result.Sent, 1);
            EXPECT_EQ(result.UpToDate, 1);
            EXPECT_EQ(notices,
                      c.TimeReply[0] == '2'
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{"O servidor não aceitou a data de modificação de \"B.TXT\"."});
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.DataReceived(), Payload(200, 200));
        }
    }
}

TEST(PublishOnListOnlyServers, WithoutMdtmTheSizeDecidesAndTheLogSaysSo) {
    TSiteFolder site;
    Steps script = Join(Session(), {Peer::Expect("FEAT"), Peer::Reply("211-Features:\r\n SIZE\r\n211 End")});
    script = Join(script, Listing(true, {"-rw-r--r--   1 web  web   100 Mar 10 12:30 A.TXT",
                                         "-rw-r--r--   1 web  web   200 Mar  9 08:00 B.TXT"}));
    Peer peer(script);
    TUploadRun run(peer.Port(), true);
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    TPublisher publisher(*run.Uploader);
    TPublishOptions options;
    options.Mode = pmMirror;
    const TPublishPlan plan = publisher.MakePlan(site.Path(), options);
    EXPECT_EQ(plan.UpToDate(), 2);
    std::vector<std::string> notices;
    for (const TPublishNotice& notice : plan.Notices) notices.push_back(PublishNoticeText(notice));
    EXPECT_EQ(notices,
              (std::vector<std::string>{"O servidor não informa a data de \"A.TXT\"; só o tamanho foi comparado.",
                                        "O servidor não informa a data de \"B.TXT\"; só o tamanho foi comparado."}));
    EXPECT_TRUE(publisher.Run(plan).Complete());
    ExpectScriptDone(peer);
}

// LIST reads its argument as a pattern on some servers: a folder below is listed from inside
// it, the session asking its current directory once and going back after each listing.
TEST(PublishOnListOnlyServers, FoldersBelowAreListedFromInside) {
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "site";
    fs::create_directories(root / "css");
    std::ofstream(root / "css" / "x.css") << Payload(10, 1);
    const Steps back = {Peer::Expect("CWD /httpdocs"), Peer::Reply("250 OK")};
    Steps script = Join(Session(), {Peer::Expect("FEAT"), Peer::Reply("211 No features")});
    script = Join(script, Listing(true, {"drwxr-xr-x   3 web  web  4096 Mar  9 08:00 site"}));
    script = Join(script, {Peer::Expect("PWD"), Peer::Reply("257 \"/httpdocs\" is the current directory"),
                           Peer::Expect("CWD site"), Peer::Reply("250 OK")});
    script = Join(Join(script, Listing(true, {"drwxr-xr-x   2 web  web  4096 Mar  9 08:00 css"})), back);
    script = Join(script, {Peer::Expect("CWD site/css"), Peer::Reply("250 OK")});
    script = Join(Join(script, Listing(true, {"-rw-r--r--   1 web  web   10 Mar  9 08:00 x.css"})), back);
    Peer peer(script);
    TUploadRun run(peer.Port(), true);
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    TPublisher publisher(*run.Uploader);
    const TPublishPlan plan = publisher.MakePlan(root.string(), TPublishOptions{});
    EXPECT_EQ(plan.FilesToSend(), 0);
    EXPECT_EQ(plan.UpToDate(), 1);
    EXPECT_TRUE(publisher.Run(plan).Complete());
    ExpectScriptDone(peer);
}

// A folder listed from inside it, and the way back refused: the session is closed (it is not
// in its folder any more), the job fails naming the folder, and nothing is stored or made.
TEST(PublishOnListOnlyServers, ASessionThatCannotGoBackToItsFolderIsClosed) {
    TTempFolder local;
    const fs::path root = fs::path(local.Path()) / "site";
    fs::create_directories(root / "css");
    std::ofstream(root / "css" / "x.css") << Payload(10, 1);
    std::ofstream(root / "index.html") << Payload(10, 2);
    Steps script = Join(Session(), {Peer::Expect("FEAT"), Peer::Reply("211 No features")});
    script = Join(script, Listing(true, {"drwxr-xr-x   3 web  web  4096 Mar  9 08:00 site"}));
    script = Join(script, {Peer::Expect("PWD"), Peer::Reply("257 \"/httpdocs\" is the current directory"),
                           Peer::Expect("CWD site"), Peer::Reply("250 OK")});
    script = Join(Join(script, Listing(true, {"drwxr-xr-x   2 web  web  4096 Mar  9 08:00 css"})),
                  {Peer::Expect("CWD /httpdocs"), Peer::Reply("550 Permission denied."), Peer::ExpectClose()});
    Peer peer(script, StepLimitMs);
    TUploadRun run(peer.Port(), true);
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    TPublisher publisher(*run.Uploader);
    try {
        publisher.MakePlan(root.string(), TPublishOptions{});
        ADD_FAILURE() << "the plan was made";
    } catch (const EPublishError& error) {
        EXPECT_EQ(error.Path(), "site");
    }
    EXPECT_FALSE(run.Ftp->IsConnectionOpen());
    ExpectScriptDone(peer);
    EXPECT_EQ(run.SentLines("STOR "), 0);
    EXPECT_EQ(run.SentLines("MKD "), 0);
}

TEST(PublishFaults, AFolderThatCannotBeListedOrMadeFailsTheJobNamingIt) {
    const Steps features = {Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)};
    struct Case {
        const char* Name;
        Steps Fault;  // after the features
        std::string Error;
        bool AtPlan;
        TPublishMode Mode = pmFolder;
        std::string LocalName = "index.html";  // a local file in the published folder
    };
    const std::vector<Case> cases = {
        {"listing cut off",
         Join(DataConnectionOpened(true, "LIST -a"),
              {Peer::WriteData("-rw-r--r--   1 web  web   100 Mar 10 12:30 A.TXT\r\n-rw-r"), Peer::ResetData(),
               Peer::Reply("426 Connection closed; transfer aborted.")}),
         "Não foi possível listar a pasta \".\" do servidor: ", true, pmMirror},
        {"a file where the folder must go", Listing(true, {"-rw-r--r--   1 web  web   100 Mar 10 12:30 site"}),
         "No servidor, \"site\" não é uma pasta; a pasta local não pode ir para lá.", true},
        {"a folder where a file must go", Listing(true, {"drwxr-xr-x   2 web  web  4096 Mar  9 08:00 index.html"}),
         "No servidor, \"index.html\" não é um arquivo, mas localmente é um arquivo.", true, pmMirror},
        {"a name with a line break", Listing(true, {}), "O nome \"/tmp/", true, pmMirror, "bad\nname"},
        {"folder refused",
         Join(Listing(true, {}), {Peer::Expect("MKD site"), Peer::Reply("550 site: Permission denied.")}),
         "Não foi possível criar a pasta \"site\" no servidor: site: Permission denied.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder local;
        const fs::path root = fs::path(local.Path()) / "site";
        fs::create_directories(root);
        std::ofstream(root / c.LocalName) << "x";
        Peer peer(Join(Join(Session(), features), c.Fault));
        TUploadRun run(peer.Port(), true);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        TPublisher publisher(*run.Uploader);
        TPublishOptions options;
        options.Mode = c.Mode;
        try {
            const TPublishResult result = publisher.Run(publisher.MakePlan(root.string(), options));
            EXPECT_FALSE(c.AtPlan) << "the plan was made";
            EXPECT_EQ(result.Outcome, uoFailed);
            EXPECT_EQ(result.Sent, 0);
            EXPECT_EQ(result.FailedPath, "site");
            EXPECT_EQ(result.ErrorText.rfind(c.Error, 0), 0u) << result.ErrorText;
        } catch (const EPublishError& error) {
            EXPECT_TRUE(c.AtPlan) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind(c.Error, 0), 0u) << error.what();
            if (c.LocalName.find('\n') != std::string::npos) {
                EXPECT_NE(std::string(error.what()).find("/site/bad\\nname\" contém uma quebra de linha"),
                          std::string::npos);
            }
        }
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.DataReceived(), "");
    }
}

// A file the server does not confirm whole, or will not rename onto its name, fails alone (the
// job ends failed, naming it, and nothing is deleted), and its temporary part is removed.
// Without SIZE, the folder's listing tells the size: a file it shows whole is renamed and
// counted. Renamed as each arrives, or all at the end: then a file that fails before the
// renames leaves the other's part unrenamed, and removed, and the job says that nothing on
// the server changed.
TEST(PublishFaults, AFileNotConfirmedWholeOrNotRenamedFailsTheJobAndItsPartGoes) {
    const std::string aListed = "-rw-r--r--   1 web  web   100 Mar 10 12:30 .A.morva-part.TXT";
    // A part sent, with the next transfer's PASV going with its SIZE (APrepared: its own
    // came so with the file before).
    auto stored = [](const std::string& AName, const std::string& ASizeReply, bool APrepared) {
        Steps steps = APrepared ? Steps{} : Steps{Peer::Expect("PASV"), Peer::PasvReply()};
        return Join(steps, {Peer::Expect("STOR " + AName), Peer::AcceptData(), Peer::Reply("150 Go ahead"),
                            Peer::ReadData(), Peer::Reply("226 Transfer complete."), Peer::Expect("SIZE " + AName),
                            Peer::Reply(ASizeReply), Peer::Expect("PASV"), Peer::PasvReply()});
    };
    // The folder's listing over the PASV that came with the SIZE.
    auto listed = [](const std::vector<std::string>& ALines) {
        std::string data;
        for (const std::string& line : ALines) data += line + "\r\n";
        return Steps{Peer::Expect("LIST -a"), Peer::AcceptData(), Peer::Reply("150 Go ahead"), Peer::WriteData(data),
                     Peer::CloseData(), Peer::Reply("226 Transfer complete.")};
    };
    auto timeOf = [](const std::string& AName) {
        return Steps{Peer::Expect("MDTM " + LocalTime.ToText() + " " + AName), Peer::Reply("213 OK")};
    };
    auto renamed = [](const std::string& AName, const std::string& AReply) {
        return Steps{Peer::Expect("RNFR " + PublishTempName(AName)), Peer::Reply("350 Ready."),
                     Peer::Expect("RNTO " + AName), Peer::Reply(AReply)};
    };
    // As each file arrives: its part's time, then its rename.
    auto renamedWithTime = [&](const std::string& AName, const std::string& AReply) {
        return Join(timeOf(PublishTempName(AName)), renamed(AName, AReply));
    };
    auto deleted = [](const std::string& AName) {
        return Steps{Peer::Expect("DELE " + AName), Peer::Reply("250 Deleted.")};
    };
    struct Case {
        const char* Name;
        Steps AUpload;
        Steps BUpload;
        bool BWhole;       // B.TXT is confirmed whole, and renamed
        Steps BEach;       // its rename's steps as it arrives
        Steps BAtEnd;      // and in the burst at the end
        bool BPartGoes;    // its temporary part is removed after the failure
        std::string Error;
        std::vector<std::string> Listed = {};  // the server's files before the job
    };
    const std::vector<Case> cases = {
        {"no SIZE; the listing shows B.TXT short",
         Join(stored(".A.morva-part.TXT", "502 SIZE not implemented.", false), listed({aListed})),
         Join(stored(".B.morva-part.TXT", "502 SIZE not implemented.", false),
              listed({aListed, "-rw-r--r--   1 web  web   150 Mar 10 12:30 .B.morva-part.TXT"})),
         false, {}, {}, true, "O servidor não confirma que \"B.TXT\" chegou inteiro."},
        // Refused with the others, the rename is tried once more alone.
        {"RNTO refused for a new file", stored(".A.morva-part.TXT", "213 100", false),
         stored(".B.morva-part.TXT", "213 200", true), true,
         Join(renamedWithTime("B.TXT", "553 Not allowed."), renamedWithTime("B.TXT", "553 Not allowed.")),
         Join(renamed("B.TXT", "553 Not allowed."), renamedWithTime("B.TXT", "553 Not allowed.")), true,
         "Não foi possível renomear \".B.morva-part.TXT\" para \"B.TXT\" no servidor: Not allowed."},
        // The old B.TXT deleted to make way, and the rename still refused: the new one, whole,
        // is kept under its temporary name.
        {"RNTO refused again after the old file went", stored(".A.morva-part.TXT", "213 100", false),
         stored(".B.morva-part.TXT", "213 200", true), true,
         Join(Join(renamedWithTime("B.TXT", "553 File exists."), deleted("B.TXT")), renamed("B.TXT", "553 Not allowed.")),
         Join(Join(renamed("B.TXT", "553 File exists."), deleted("B.TXT")), renamed("B.TXT", "553 Not allowed.")),
         false,
         "O servidor apagou \"B.TXT\", mas não renomeou \".B.morva-part.TXT\" para esse nome: Not allowed.\r\n\n"
         "O arquivo enviado ficou no servidor como \".B.morva-part.TXT\".",
         {"-rw-r--r--   1 web  web   150 Mar 10 12:30 B.TXT"}},
    };
    for (const bool atEnd : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (atEnd ? ", renamed at the end" : ", renamed as each arrives"));
            Steps run;
            const Steps partOfB = c.BPartGoes ? deleted(".B.morva-part.TXT") : Steps{};
            if (!atEnd) {
                run = Join(Join(Join(c.AUpload, renamedWithTime("A.TXT", "250 Renamed.")), c.BUpload),
                           Join(c.BEach, partOfB));
            } else if (c.BWhole) {
                // The burst at the end: each part's time, then its rename.
                run = Join(Join(c.AUpload, c.BUpload),
                           Join(Join(renamedWithTime("A.TXT", "250 Renamed."), Join(timeOf(".B.morva-part.TXT"), c.BAtEnd)),
                                partOfB));
            } else {
                run = Join(Join(c.AUpload, c.BUpload), Join(partOfB, deleted(".A.morva-part.TXT")));
            }
            TSiteFolder site;
            Peer peer(Join(
                Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)}), Listing(true, c.Listed)),
                Join(run, {Peer::Expect("NOOP"), Peer::Reply("200 OK")})));
            TUploadRun session(peer.Port(), true);
            ASSERT_TRUE(session.Connect()) << session.ConnectErrors.front();
            TPublisher publisher(*session.Uploader);
            TPublishOptions options;
            options.Mode = pmMirror;
            options.RenameAtEnd = atEnd;
            const TPublishResult result = publisher.Run(publisher.MakePlan(site.Path(), options));
            EXPECT_EQ(result.Outcome, uoFailed);
            EXPECT_EQ(result.Sent, 1);
            ASSERT_EQ(result.Failed.size(), 1u);
            EXPECT_EQ(result.Failed.front().Path, "B.TXT");
            EXPECT_EQ(result.Failed.front().ErrorText.rfind(c.Error, 0), 0u) << result.Failed.front().ErrorText;
            // Only a job whose renames never came left the server's files alone.
            EXPECT_EQ(result.Unchanged, atEnd && !c.BWhole);
            EXPECT_EQ(result.PartsKept, 0);
            // Nothing else came before this (a kept part deleted, say).
            session.Ftp->Noop();
            ExpectScriptDone(peer);
        }
    }
}

// The modes of [publish] chmod against servers the real daemons are not: one that does not
// know SITE CHMOD is asked once in the job, one that refuses it for a file is asked for each
// file; either is told once.
TEST(PublishModes, ARefusalIsToldOnceAndAnUnknownCommandIsNotAskedAgain) {
    // The second file's PASV went with the first's SIZE.
    auto sent = [](const std::string& AName, std::size_t ASize, const Steps& AMode) {
        return Join(Join(JobUpload(AName, ASize, AName != "A.TXT"), AMode),
                    {Peer::Expect("MDTM " + LocalTime.ToText() + " " + AName), Peer::Reply("213 OK")});
    };
    auto chmod = [](const std::string& AName, const std::string& AReply) {
        return Steps{Peer::Expect("SITE CHMOD 640 " + AName), Peer::Reply(AReply)};
    };
    struct Case {
        const char* Name;
        Steps Run;  // after the plan's listing
        std::vector<std::string> Notices;
    };
    const std::vector<Case> cases = {
        {"set", Join(sent("A.TXT", 100, chmod("A.TXT", "200 OK")), sent("B.TXT", 200, chmod("B.TXT", "200 OK"))), {}},
        {"not known", Join(sent("A.TXT", 100, chmod("A.TXT", "500 Unknown SITE command.")), sent("B.TXT", 200, {})),
         {"O servidor não muda as permissões dos arquivos (\"A.TXT\": 500 Unknown SITE command); as permissões de "
          "chmod não foram aplicadas nesta publicação."}},
        {"refused for each file",
         Join(sent("A.TXT", 100, chmod("A.TXT", "550 Permission denied.")),
              sent("B.TXT", 200, chmod("B.TXT", "550 Permission denied."))),
         {"O servidor recusou a permissão 640 de \"A.TXT\" (550 Permission denied); outras recusas desta publicação "
          "não serão repetidas."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSiteFolder site;
        Peer peer(Join(Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)}), Listing(true, {})),
                       Join(c.Run, {Peer::Expect("NOOP"), Peer::Reply("200 OK")})));
        TUploadRun run(peer.Port(), true);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        TPublisher publisher(*run.Uploader);
        std::vector<std::string> notices;
        publisher.OnNotice = [&](TPublisher*, const TPublishNotice& ANotice) {
            notices.push_back(PublishNoticeText(ANotice));
        };
        TPublishOptions options;
        options.Mode = pmMirror;
        options.TempNames = false;
        options.Modes = {{"*.TXT", 0640}};
        const TPublishResult result = publisher.Run(publisher.MakePlan(site.Path(), options));
        EXPECT_EQ(result.Outcome, uoSent) << result.ErrorText;
        EXPECT_EQ(result.Sent, 2);
        EXPECT_EQ(notices, c.Notices);
        run.Ftp->Noop();
        ExpectScriptDone(peer);
    }
}

// The connection lost at the first rename at the end: no file is renamed; each fails, naming
// the rename, and its temporary file, whole, stays on the server for the next run.
TEST(PublishFaults, AConnectionLostAtTheRenamesLeavesEveryPartForTheNextRun) {
    // The next file's PASV goes with the SIZE; the burst at the end starts with the first
    // part's time.
    TSiteFolder site;
    Peer peer(Join(Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)}), Listing(true, {})),
                   Join(Join(JobUpload(".A.morva-part.TXT", 100), JobUpload(".B.morva-part.TXT", 200, true)),
                        {Peer::Expect("MDTM " + LocalTime.ToText() + " .A.morva-part.TXT"), Peer::CloseControl()})));
    TUploadRun run(peer.Port(), true);
    run.Configuration.Retries = 0;
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    TPublisher publisher(*run.Uploader);
    TPublishOptions options;
    options.Mode = pmMirror;
    const TPublishResult result = publisher.Run(publisher.MakePlan(site.Path(), options));
    EXPECT_EQ(result.Outcome, uoFailed);
    EXPECT_EQ(result.Sent, 0);
    ASSERT_EQ(result.Failed.size(), 2u);
    for (const TPublishEntryResult& failed : result.Failed) {
        SCOPED_TRACE(failed.Path);
        const std::string part = PublishTempName(failed.Path);
        EXPECT_EQ(failed.ErrorText.rfind("Não foi possível renomear \"" + part + "\" para \"" + failed.Path + "\"", 0), 0u)
            << failed.ErrorText;
        EXPECT_EQ(failed.PartLeft, part);
    }
    EXPECT_EQ(result.PartsLeft, (std::vector<std::string>{".A.morva-part.TXT", ".B.morva-part.TXT"}));
    // The renames had begun: the job does not claim that nothing changed.
    EXPECT_FALSE(result.Unchanged);
    ExpectScriptDone(peer);
}

// Abortar while the plan is made (here while MDTM is awaited, with no transfer to abort): the
// plan is made, and the job ends before anything is sent.
TEST(PublishFaults, AnAbortWhileThePlanIsMadeEndsTheJobBeforeItStarts) {
    TSiteFolder site;
    Steps script = Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)});
    script = Join(script, Listing(true, {"-rw-r--r--   1 web  web   100 Mar 10 12:30 A.TXT"}));
    script = Join(script, {Peer::Expect("MDTM A.TXT"), Peer::Pause(300), Peer::Reply("213 " + Earlier.ToText()),
                           Peer::Expect("NOOP"), Peer::Reply("200 OK")});
    Peer peer(script);
    TUploadRun run(peer.Port(), true);
    ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
    TPublisher publisher(*run.Uploader);
    bool asked = false;
    run.Application.OnPump = [&] {
        if (asked || run.Sent.find("MDTM A.TXT") == std::string::npos) return;
        asked = true;
        publisher.RequestAbort();
    };
    TPublishOptions options;
    options.Mode = pmMirror;
    const TPublishPlan plan = publisher.MakePlan(site.Path(), options);
    EXPECT_TRUE(asked);
    EXPECT_EQ(plan.FilesToSend(), 2);
    const TPublishResult result = publisher.Run(plan);
    EXPECT_EQ(result.Outcome, uoAborted);
    EXPECT_EQ(result.Sent, 0);
    EXPECT_FALSE(result.FailedPath.has_value());
    run.Ftp->Noop();  // the next command after the plan's: nothing was sent
    ExpectScriptDone(peer);
}

// A local folder that is not there, or cannot be read, is named; nothing is sent.
TEST(PublishFaults, ALocalFolderMissingOrUnreadableIsNamed) {
    TTempFolder local;
    fs::permissions(local.Path(), fs::perms(0755));
    const fs::path locked = fs::path(local.Path()) / "site" / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "a.txt") << "a";
    fs::permissions(locked, fs::perms::none);
    struct Case {
        std::string Folder;
        Steps Script;  // after the session
        std::string Error;
    };
    const std::vector<Case> cases = {
        {local.Path() + "/gone", {}, "A pasta local \"" + local.Path() + "/gone\" não existe ou não é uma pasta."},
        {local.Path() + "/site", Join({Peer::Expect("FEAT"), Peer::Reply(FeaturesWithoutMfmt)}, Listing(true, {})),
         "Não foi possível ler a pasta local \"" + locked.string() + "\": Permission denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Folder);
        Peer peer(Join(Session(), c.Script));
        TUploadRun run(peer.Port(), true);
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        TPublisher publisher(*run.Uploader);
        TPublishOptions options;
        options.Mode = pmMirror;
        TUnprivilegedFiles unprivileged;
        try {
            publisher.MakePlan(c.Folder, options);
            ADD_FAILURE() << "a plan was made";
        } catch (const EPublishError& error) {
            EXPECT_EQ(error.what(), c.Error);
        }
        ExpectScriptDone(peer);
    }
    fs::permissions(locked, fs::perms(0755));
}

}  // namespace
}  // namespace morva::test

// What a folder job does with what a server lists, against the scripted peer as hostile or
// odd servers answer: names that would reach outside their folder ("../x", "/etc/passwd",
// "a/b", "..\..\x", " .", a NUL) are left out and never sent, with or without deletions, nor
// for the removal of a leftover part; links (MLSD and LIST) are neither listed into nor
// removed, and a local folder against one fails the plan; a folder known by the unique fact
// of another (a kept folder, the published one, its parent, itself) is not removed through;
// a tree that nests forever, or folders with too many entries, stop the plan with an error
// before anything is sent or removed. Each script is exact: a command the client should not
// send fails it. Also: verification off sends no check after a file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "fixtures/ftp_script.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

const TIdFtpTime LocalTime{2025, 3, 10, 12, 30, 15, 0};
const std::string MlsdFeatures = "211-Features:\r\n MLST type*;size*;modify*;unique*;\r\n SIZE\r\n211 End";
const std::string ListFeatures = "211-Features:\r\n SIZE\r\n211 End";

// A local file of ASize bytes with LocalTime, so that a server file of that size and time
// is up to date.
void WriteDated(const fs::path& APath, std::size_t ASize) {
    WriteFile(APath, Payload(ASize, static_cast<int>(ASize)));
    fs::last_write_time(APath, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                   std::chrono::milliseconds(LocalTime.UnixMs()))));
}

// An MLSD line of an up-to-date file of ASize bytes.
std::string SameFile(const std::string& AName, std::size_t ASize) {
    return "type=file;size=" + std::to_string(ASize) + ";modify=" + LocalTime.ToText() + "; " + AName;
}

// A listing command answered with ALines (passive mode).
Steps Listed(const std::string& ACommand, const std::vector<std::string>& ALines) {
    std::string data;
    for (const std::string& line : ALines) data += line + "\r\n";
    return Join(DataConnectionOpened(true, ACommand),
                {Peer::WriteData(data), Peer::CloseData(), Peer::Reply("226 Transfer complete.")});
}

std::string PartOf(const std::string& APath) {
    const std::size_t slash = APath.rfind('/');
    return slash == std::string::npos ? PublishTempName(APath)
                                      : APath.substr(0, slash + 1) + PublishTempName(APath.substr(slash + 1));
}

// A new file's rename from its temporary name.
Steps Renamed(const std::string& APath) {
    return {Peer::Expect("RNFR " + PartOf(APath)), Peer::Reply("350 Ready."), Peer::Expect("RNTO " + APath),
            Peer::Reply("250 Renamed.")};
}

// A new file's upload under its temporary name, its size check (the PASV of a next transfer
// going with it) and its rename.
Steps Uploaded(const std::string& APath, std::size_t ASize) {
    return Join(JobUpload(PartOf(APath), ASize), Renamed(APath));
}

// The commands of a plain publish session: the login, FEAT, then AAfter.
std::vector<std::string> Commands(const std::vector<std::string>& AAfter) {
    std::vector<std::string> commands = SessionCommands({"USER morvauser", "PASS secret"});
    commands.push_back("FEAT");
    commands.insert(commands.end(), AAfter.begin(), AAfter.end());
    return commands;
}

// A command that names a path outside the session's folder: an absolute path (but the
// session's own change to /httpdocs), a ".." part, a backslash or a NUL.
bool NamesAPathOutside(const std::string& ACommand) {
    if (ACommand == "CWD /httpdocs") return false;
    const std::size_t space = ACommand.find(' ');
    if (space == std::string::npos) return false;
    const std::string argument = ACommand.substr(space + 1);
    if (argument.starts_with('/') || argument.find_first_of(std::string("\\\0", 2)) != std::string::npos) return true;
    std::size_t at = 0;
    while (at <= argument.size()) {
        std::size_t end = argument.find('/', at);
        if (end == std::string::npos) end = argument.size();
        const std::string part = argument.substr(at, end - at);
        if (Trim(part) == "..") return true;
        at = end + 1;
    }
    return false;
}

struct TJob {
    std::string PlanError;  // the plan failed with this
    TPublishResult Result;
    std::vector<std::string> Notices;
    std::vector<std::string> Deletions;  // the plan's, by their paths
};

// A publish of ALocal with AOptions on a passive session to APeer, whose script ends with
// the NOOP sent after the job (so nothing else came after what it scripts).
TJob Publish(Peer& APeer, const fs::path& ALocal, const TPublishOptions& AOptions) {
    TJob job;
    TUploadRun run(APeer.Port(), true);
    EXPECT_TRUE(run.Connect()) << (run.ConnectErrors.empty() ? "" : run.ConnectErrors.front());
    TPublisher publisher(*run.Uploader);
    publisher.OnNotice = [&](TPublisher*, const TPublishNotice& ANotice) {
        job.Notices.push_back(PublishNoticeText(ANotice));
    };
    try {
        const TPublishPlan plan = publisher.MakePlan(ALocal.string(), AOptions);
        for (const TPublishEntry& entry : plan.Entries)
            if (entry.Action == paDelete) job.Deletions.push_back(entry.Path);
        job.Result = publisher.Run(plan);
    } catch (const EPublishError& error) {
        job.PlanError = error.what();
    }
    if (run.Ftp->IsConnectionOpen()) run.Ftp->Noop();
    return job;
}

TPublishOptions Mirror(bool ADelete) {
    TPublishOptions options;
    options.Mode = pmMirror;
    options.Delete = ADelete;
    return options;
}

void ExpectNothingOutside(Peer& APeer) {
    for (const std::string& command : APeer.Commands()) EXPECT_FALSE(NamesAPathOutside(command)) << command;
}

const Steps Done = {Peer::Expect("NOOP"), Peer::Reply("200 OK")};

TEST(PublishListedNames, NamesThatReachOutsideTheirFolderAreLeftOutAndNeverSent) {
    const std::string nul("bad\0name", 8);
    // Each listing holds the names, a leftover part outside, and one file that is on
    // the server only; the folder "old" (MLSD only) holds a parent's name and a file.
    struct Case {
        const char* Name;
        std::string Features;
        Steps Listings;  // with deletions; without them the first listing alone
        std::string ListCommand;
        std::vector<std::string> NamesRefused;  // as the notices show them
    };
    const std::vector<std::string> refusedNames = {"\"../x\"",  "\"/etc/passwd\"", "\"a/b\"",
                                                   "\"..\\..\\x\"", "\" .\"",         "\"bad\\x00name\"",
                                                   "\"../.x.morva-part\""};
    const std::vector<Case> cases = {
        {"MLSD",
         MlsdFeatures,
         Join(Listed("MLSD", {"type=cdir;unique=R; .", "type=file;size=1; ../x", "type=file;size=1; /etc/passwd",
                              "type=dir; a/b", "type=file;size=1; ..\\..\\x", "type=dir; .", "type=dir; ..",
                              "type=dir;  .", "type=file;size=1; " + nul, "type=file;size=1; ../.x.morva-part",
                              "type=file;size=1; gone.txt", "type=dir;unique=O; old"}),
              Listed("MLSD old", {"type=dir;unique=U; ../up", "type=file;size=1;  ..", "type=file;size=1; f"})),
         "MLSD",
         refusedNames},
        {"LIST",
         ListFeatures,
         Listed("LIST -a",
                {"-rw-r--r-- 1 u g 1 Mar 10 12:30 ../x", "-rw-r--r-- 1 u g 1 Mar 10 12:30 /etc/passwd",
                 "drwxr-xr-x 2 u g 4096 Mar 10 12:30 a/b", "-rw-r--r-- 1 u g 1 Mar 10 12:30 ..\\..\\x",
                 "drwxr-xr-x 2 u g 4096 Mar 10 12:30 .", "drwxr-xr-x 2 u g 4096 Mar 10 12:30 ..",
                 "drwxr-xr-x 2 u g 4096 Mar 10 12:30  .", "-rw-r--r-- 1 u g 1 Mar 10 12:30 " + nul,
                 "-rw-r--r-- 1 u g 1 Mar 10 12:30 ../.x.morva-part", "-rw-r--r-- 1 u g 1 Mar 10 12:30 gone.txt"}),
         "LIST -a",
         refusedNames},
    };
    for (const Case& c : cases) {
        for (const bool remove : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (remove ? ", with deletions" : ", without"));
            TTempFolder local;
            WriteDated(fs::path(local.Path()) / "index.html", 10);
            const bool mlsd = c.ListCommand == "MLSD";
            // Without deletions the folder "old" is not listed.
            Steps listings = c.Listings;
            if (!remove && mlsd) listings.resize(listings.size() - Listed("MLSD old", {}).size());
            Steps script = Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(c.Features)}), listings);
            script = Join(script, Uploaded("index.html", 10));
            std::vector<std::string> sent = {"PASV", c.ListCommand};
            if (remove && mlsd) sent.insert(sent.end(), {"PASV", "MLSD old"});
            sent.insert(sent.end(), {"PASV", "STOR .index.morva-part.html", "SIZE .index.morva-part.html", "PASV",
                                     "RNFR .index.morva-part.html", "RNTO index.html"});
            if (remove) {
                // "old" keeps the names left out: its file goes, the folder stays.
                script = Join(script, {Peer::Expect("DELE gone.txt"), Peer::Reply("250 Deleted.")});
                sent.push_back("DELE gone.txt");
                if (mlsd) {
                    script = Join(script, {Peer::Expect("DELE old/f"), Peer::Reply("250 Deleted.")});
                    sent.push_back("DELE old/f");
                }
            }
            sent.push_back("NOOP");
            Peer peer(Join(script, Done), StepLimitMs);
            const TJob job = Publish(peer, local.Path(), Mirror(remove));
            EXPECT_EQ(job.PlanError, "");
            EXPECT_TRUE(job.Result.Complete()) << job.Result.ErrorText;
            EXPECT_EQ(job.Result.Sent, 1);
            EXPECT_EQ(job.Result.Removed, remove ? (mlsd ? 2 : 1) : 0);
            std::vector<std::string> notices;
            for (const std::string& name : c.NamesRefused)
                notices.push_back("Nome ignorado na listagem da pasta \".\" do servidor: " + name +
                                  " (um nome não pode conter \"/\", \"\\\", NUL nem quebra de linha, nem ser \".\" "
                                  "ou \"..\").");
            if (remove && mlsd)
                for (const char* name : {"\"../up\"", "\" ..\""})
                    notices.push_back("Nome ignorado na listagem da pasta \"old\" do servidor: " + std::string(name) +
                                      " (um nome não pode conter \"/\", \"\\\", NUL nem quebra de linha, nem ser "
                                      "\".\" ou \"..\").");
            EXPECT_EQ(job.Notices, notices);
            ExpectScriptDone(peer);
            EXPECT_EQ(peer.Commands(), Commands(sent));
            ExpectNothingOutside(peer);
        }
    }
}

// A link on the server only stays, and nothing is listed or removed through it; a local
// folder (or file) where the server has a link fails the plan, as does a local folder that
// is, on the server, the same folder as another.
TEST(PublishListedNames, LinksAreNeitherFollowedNorRemoved) {
    struct Case {
        const char* Name;
        std::vector<std::string> LocalFolders;  // each with a file a.txt of 5 bytes
        std::string Features;
        Steps Listings;
        std::string Error;  // the plan's; none: the job runs
        std::vector<std::string> Notices = {};
    };
    const std::vector<Case> cases = {
        {"MLSD links on the server only",
         {"public"},
         MlsdFeatures,
         Join(Listed("MLSD", {"type=dir;unique=P; public", "type=OS.unix=slink:/public;unique=W; www",
                              "type=OS.unix=symlink:public/a.txt; a-link", "type=OS.unix=slink:; up",
                              "type=OS.unix=chr-1/3; devnull"}),
              Listed("MLSD public", {SameFile("a.txt", 5)})),
         "",
         {"No servidor, \"www\" é um link ou arquivo especial; não foi seguido nem apagado.",
          "No servidor, \"a-link\" é um link ou arquivo especial; não foi seguido nem apagado.",
          "No servidor, \"up\" é um link ou arquivo especial; não foi seguido nem apagado.",
          "No servidor, \"devnull\" é um link ou arquivo especial; não foi seguido nem apagado."}},
        {"LIST links on the server only",
         {"public"},
         "211 No features",
         Join(Join(Listed("LIST -a", {"drwxr-xr-x 2 0 0 4096 Jan 01 00:00 public",
                                      "lrwxrwxrwx 1 0 0 6 Jan 01 00:00 www -> public"}),
                   {Peer::Expect("PWD"), Peer::Reply("257 \"/httpdocs\""), Peer::Expect("CWD public"),
                    Peer::Reply("250 OK")}),
              Join(Listed("LIST -a", {"-rw-r--r-- 1 0 0 5 Mar 10 12:30 a.txt"}),
                   {Peer::Expect("CWD /httpdocs"), Peer::Reply("250 OK")})),
         "",
         {"O servidor não informa a data de \"public/a.txt\"; só o tamanho foi comparado.",
          "No servidor, \"www\" é um link ou arquivo especial; não foi seguido nem apagado."}},
        {"a local folder where MLSD shows a link",
         {"www"},
         MlsdFeatures,
         Listed("MLSD", {"type=dir;unique=P; public", "type=OS.unix=slink:/public; www"}),
         "No servidor, \"www\" não é uma pasta, mas localmente é uma pasta."},
        {"a local folder where LIST shows a link",
         {"www"},
         ListFeatures,
         Listed("LIST -a", {"lrwxrwxrwx 1 0 0 6 Jan 01 00:00 www -> public"}),
         "No servidor, \"www\" não é uma pasta, mas localmente é uma pasta."},
        {"two local folders that are one on the server",
         {"public", "www"},
         MlsdFeatures,
         Join(Listed("MLSD", {"type=dir;unique=P; public", "type=dir;unique=P; www"}),
              Listed("MLSD public", {"type=cdir;unique=P; .", SameFile("a.txt", 5)})),
         "No servidor, \"www\" é a mesma pasta que \"public\"; a pasta local não pode ir para lá."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder local;
        for (const std::string& folder : c.LocalFolders) WriteDated(fs::path(local.Path()) / folder / "a.txt", 5);
        Peer peer(Join(Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(c.Features)}), c.Listings), Done),
                  StepLimitMs);
        const TJob job = Publish(peer, local.Path(), Mirror(true));
        EXPECT_EQ(job.PlanError, c.Error);
        if (c.Error.empty()) {
            EXPECT_TRUE(job.Result.Complete()) << job.Result.ErrorText;
            EXPECT_EQ(job.Result.Removed, 0);
        }
        EXPECT_EQ(job.Notices, c.Notices);
        ExpectScriptDone(peer);
        ExpectNothingOutside(peer);
    }
}

// Two server folders with the same unique fact are one folder: the one on the server only is
// not listed, or (met before the kept one) nothing of it is removed.
TEST(PublishListedNames, AFolderKnownByAnothersUniqueFactIsNotRemovedThrough) {
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::size_t>> LocalFiles;
        Steps Listings;  // and the uploads
        std::vector<std::string> Notices;
        std::vector<std::string> Deletions = {};  // each sent as DELE
    };
    const std::vector<Case> cases = {
        // A hosting panel's "www -> public", listed as a folder: after index.html is sent,
        // public/ keeps its files.
        {"a folder's alias beside it",
         {{"public/index.html", 12}, {"public/keep.html", 5}},
         Join(Join(Listed("MLSD", {"type=dir;unique=803g1; www", "type=dir;unique=803g1; public"}),
                   Listed("MLSD public", {"type=cdir;unique=803g1; .", "type=file;size=9;modify=20240101000000; "
                                                                       "index.html",
                                          SameFile("keep.html", 5)})),
              Uploaded("public/index.html", 12)),
         {"No servidor, \"www\" é a mesma pasta que \"public\"; nada foi apagado através dela."}},
        {"the published folder and its parent under other names",
         {{"a.txt", 5}},
         Listed("MLSD", {"type=cdir;unique=R; .", "type=pdir;unique=P; ..", "type=dir;unique=R; self",
                         "type=dir;unique=P; up", SameFile("a.txt", 5)}),
         {"No servidor, \"self\" é a mesma pasta que \".\"; nada foi apagado através dela.",
          "No servidor, \"up\" é a mesma pasta que \"..\"; nada foi apagado através dela."}},
        // a/cc is listed for removal before b is walked, where it turns out to be b/c.
        {"a kept folder met later under its other name",
         {{"a/x.txt", 5}, {"b/c/y.txt", 7}},
         Join(Join(Listed("MLSD", {"type=dir;unique=A; a", "type=dir;unique=B; b"}),
                   Join(Listed("MLSD a", {SameFile("x.txt", 5), "type=dir;unique=C; cc"}),
                        Listed("MLSD a/cc", {SameFile("y.txt", 7), "type=file;size=1; new-in-c.txt"}))),
              Join(Listed("MLSD b", {"type=dir;unique=C; c"}),
                   Listed("MLSD b/c", {SameFile("y.txt", 7), "type=file;size=1; new-in-c.txt"}))),
         {"No servidor, \"a/cc\" é a mesma pasta que \"b/c\"; nada foi apagado através dela."},
         {"b/c/new-in-c.txt"}},
        // Its file goes; the folder stays, as it is not emptied.
        {"a folder that holds itself",
         {{"a.txt", 5}},
         Join(Listed("MLSD", {SameFile("a.txt", 5), "type=dir;unique=L; loop"}),
              Listed("MLSD loop", {"type=file;size=1; f", "type=dir;unique=L; again"})),
         {"No servidor, \"loop/again\" é a mesma pasta que \"loop\"; nada foi apagado através dela."},
         {"loop/f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder local;
        for (const auto& [path, size] : c.LocalFiles) WriteDated(fs::path(local.Path()) / path, size);
        Steps script = Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(MlsdFeatures)}), c.Listings);
        for (const std::string& path : c.Deletions)
            script = Join(script, {Peer::Expect("DELE " + path), Peer::Reply("250 Deleted.")});
        Peer peer(Join(script, Done), StepLimitMs);
        const TJob job = Publish(peer, local.Path(), Mirror(true));
        EXPECT_EQ(job.PlanError, "");
        EXPECT_TRUE(job.Result.Complete()) << job.Result.ErrorText;
        EXPECT_EQ(job.Deletions, c.Deletions);
        EXPECT_EQ(job.Notices, c.Notices);
        ExpectScriptDone(peer);
        ExpectNothingOutside(peer);
    }
}

// A server whose every folder holds another: the plan stops at the depth bound with its
// error, before anything is sent or removed (it used to recurse until the stack overflowed).
TEST(PublishListedNames, AFolderThatNestsForeverStopsThePlanAtTheDepthBound) {
    TTempFolder local;
    WriteDated(fs::path(local.Path()) / "index.html", 10);
    Steps script = Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(MlsdFeatures)});
    std::string folder;
    for (int level = 0; level <= 100; ++level) {
        script = Join(script, Listed(folder.empty() ? "MLSD" : "MLSD " + folder,
                                     {"type=dir;unique=" + std::to_string(level) + "; a", "type=file;size=1; f"}));
        folder += folder.empty() ? "a" : "/a";
    }
    Peer peer(Join(script, Done), StepLimitMs);
    const TJob job = Publish(peer, local.Path(), Mirror(true));
    EXPECT_EQ(job.PlanError, "No servidor, a pasta \"" + folder +
                                 "\" fica mais de 100 níveis abaixo da pasta publicada; nada foi enviado nem apagado.");
    ExpectScriptDone(peer);
    EXPECT_EQ(peer.DataReceived(), "");
    EXPECT_EQ(peer.Commands().back(), "NOOP");
    EXPECT_EQ(peer.Commands()[peer.Commands().size() - 2], "MLSD " + folder.substr(0, folder.size() - 2));
}

// A local tree deeper than the bound stops the plan too, naming the local folder.
TEST(PublishListedNames, ALocalTreeDeeperThanTheBoundStopsThePlan) {
    TTempFolder local;
    fs::path deepest = local.Path();
    for (int level = 1; level <= 101; ++level) deepest /= "d";
    WriteDated(deepest / "x.txt", 1);
    Peer peer(Join(Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(MlsdFeatures)}), Listed("MLSD", {})), Done),
              StepLimitMs);
    const TJob job = Publish(peer, local.Path(), Mirror(true));
    EXPECT_EQ(job.PlanError, "A pasta local \"" + deepest.string() +
                                 "\" fica mais de 100 níveis abaixo da pasta publicada; nada foi enviado nem apagado.");
    ExpectScriptDone(peer);
}

// Entries are bounded per folder and per job (the bounds lowered here, but for the per-folder
// default of 100,000); up to a bound the plan is made.
TEST(PublishListedNames, ListingsOverTheEntryBoundsStopThePlan) {
    auto files = [](const std::string& APrefix, int ACount) {
        std::vector<std::string> lines;
        for (int i = 0; i < ACount; ++i) lines.push_back("type=file;size=1; " + APrefix + std::to_string(i));
        return lines;
    };
    struct Case {
        const char* Name;
        int MaxFolderEntries;
        int MaxJobEntries;
        Steps Listings;  // of "." with the folder "sub", and of "sub"
        std::string Error;
    };
    const std::vector<Case> cases = {
        {"the default bound of a folder",
         100000,
         1000000,
         Listed("MLSD", files("f", 100001)),
         "A pasta \".\" do servidor tem mais de 100.000 itens; nada foi enviado nem apagado."},
        {"up to a folder's bound",
         3,
         100,
         Join(Listed("MLSD", {"type=dir; sub", "type=file;size=1; x", "type=file;size=1; y"}),
              Listed("MLSD sub", files("g", 3))),
         ""},
        {"a folder over its bound",
         3,
         100,
         Join(Listed("MLSD", {"type=dir; sub", "type=file;size=1; x", "type=file;size=1; y"}),
              Listed("MLSD sub", files("g", 4))),
         "A pasta \"sub\" do servidor tem mais de 3 itens; nada foi enviado nem apagado."},
        {"the job over its bound",
         3,
         5,
         Join(Listed("MLSD", {"type=dir; sub", "type=file;size=1; x", "type=file;size=1; y"}),
              Listed("MLSD sub", files("g", 3))),
         "As pastas do servidor têm mais de 5 itens ao todo; nada foi enviado nem apagado."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder local;
        fs::create_directories(fs::path(local.Path()) / "sub");
        Steps script = Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(MlsdFeatures)}), c.Listings);
        Peer peer(Join(script, Done), StepLimitMs);
        TPublishOptions options = Mirror(false);
        options.MaxFolderEntries = c.MaxFolderEntries;
        options.MaxJobEntries = c.MaxJobEntries;
        const TJob job = Publish(peer, local.Path(), options);
        EXPECT_EQ(job.PlanError, c.Error);
        if (c.Error.empty()) {
            EXPECT_TRUE(job.Result.Complete()) << job.Result.ErrorText;
        }
        ExpectScriptDone(peer);
    }
}

// Verification off: after a file nothing asks the server what it holds (no SIZE, no listing).
// With size verification, SIZE checks each file.
TEST(PublishVerification, OffSendsNoCheckAfterAFileAndSizeChecksEach) {
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify=size" : "verify=off");
        TTempFolder local;
        WriteDated(fs::path(local.Path()) / "a.txt", 5);
        WriteDated(fs::path(local.Path()) / "css" / "b.css", 7);
        Steps script = Join(Join(Session(), {Peer::Expect("FEAT"), Peer::Reply(MlsdFeatures)}),
                            Join(Listed("MLSD", {"type=dir; css"}), Listed("MLSD css", {})));
        bool prepared = false;
        for (const auto& [path, size] : {std::pair<std::string, std::size_t>{"a.txt", 5}, {"css/b.css", 7}}) {
            // With SIZE, the next transfer's PASV goes with it.
            Steps upload = verify ? JobUpload(PartOf(path), size, prepared) : WholeUpload(true, PartOf(path), size);
            // no SIZE and its 213
            if (!verify) upload.erase(upload.begin() + 7, upload.begin() + 9);
            script = Join(script, upload);
            prepared = verify;
        }
        // every rename after the last upload
        script = Join(Join(script, Renamed("a.txt")), Renamed("css/b.css"));
        Peer peer(Join(script, Done), StepLimitMs);
        TUploadRun run(peer.Port(), true);
        run.Configuration.VerifySize = verify;
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        TPublisher publisher(*run.Uploader);
        std::vector<TUploadVerification> checked;
        publisher.OnEntryDone = [&](TPublisher*, const TPublishEntryResult& AResult) {
            checked.push_back(AResult.Verification);
        };
        const TPublishResult result = publisher.Run(publisher.MakePlan(local.Path(), Mirror(false)));
        EXPECT_TRUE(result.Complete()) << result.ErrorText;
        EXPECT_EQ(result.Sent, 2);
        EXPECT_EQ(checked, std::vector<TUploadVerification>(2, verify ? uvVerified : uvNotAsked));
        run.Ftp->Noop();
        ExpectScriptDone(peer);
        EXPECT_EQ(run.SentLines("SIZE "), verify ? 2 : 0);
        EXPECT_EQ(run.SentLines("MLSD"), 2);
    }
}

}  // namespace
}  // namespace morva::test

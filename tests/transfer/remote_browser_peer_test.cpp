// What the window of the server's files does with a server's answers, against the scripted
// peer as odd or hostile servers answer: names that would reach another path are not shown
// and a folder holding them is not deleted through; links are deleted as links, never listed
// into; a download the server cuts short is not taken for the file. Also the naming of
// folders from the remote directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/ftp_script.h"
#include "fixtures/temp_file.h"
#include "transfer/remote_browser.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

const std::string MlsdFeatures = "211-Features:\r\n MLST type*;size*;modify*;\r\n SIZE\r\n211 End";

Steps Listed(const std::string& ACommand, const std::vector<std::string>& ALines) {
    std::string data;
    for (const std::string& line : ALines) data += line + "\r\n";
    return Join(DataConnectionOpened(true, ACommand),
                {Peer::WriteData(data), Peer::CloseData(), Peer::Reply("226 Transfer complete.")});
}

// A session to a peer that answers FEAT with MLST (asked before the first listing), then
// AScript, then a NOOP that ends it.
struct TBrowseRun {
    explicit TBrowseRun(const Steps& AScript, bool AListing = true)
        : PeerOf(Join(Join(Join(Session(), AListing ? Steps{Peer::Expect("FEAT"), Peer::Reply(MlsdFeatures)} : Steps{}),
                           AScript),
                      {Peer::Expect("NOOP"), Peer::Reply("200 OK")}),
                 StepLimitMs),
          Run(PeerOf.Port(), true) {
        EXPECT_TRUE(Run.Connect());
    }
    TRemoteSession& Remote() { return Run.Uploader->Session(); }
    void End() {
        if (Run.Ftp->IsConnectionOpen()) Run.Ftp->Noop();
        ExpectScriptDone(PeerOf);
    }
    Peer PeerOf;
    TUploadRun Run;
};

TEST(RemoteBrowserPaths, FoldersAreNamedFromTheRemoteDirectory) {
    struct Case {
        std::string Folder, Name, Joined;
        std::optional<std::string> Parent;
    };
    const std::vector<Case> cases = {
        {"", "a.txt", "a.txt", std::nullopt},   // the remote directory: nothing above it
        {"css", "a.css", "css/a.css", ""},
        {"a/b", "c", "a/b/c", "a"},
        {"/", "etc", "/etc", std::nullopt},     // the server's root, typed
        {"/var", "www", "/var/www", "/"},
        {"/var/www", "x", "/var/www/x", "/var"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Folder);
        EXPECT_EQ(BrowseJoin(c.Folder, c.Name), c.Joined);
        EXPECT_EQ(BrowseParent(c.Folder), c.Parent);
        EXPECT_EQ(BrowseName(c.Joined), c.Name);
    }
    EXPECT_EQ(BrowseLocalPart("/home/u/Downloads/index.html"), "/home/u/Downloads/.index.morva-part.html");
}

TEST(RemoteBrowserListings, NamesThatReachAnotherPathAreLeftOutAndStopADeletion) {
    TBrowseRun run(Join(Listed("MLSD", {"type=file;size=1; ../x", "type=file;size=1; /etc/passwd", "type=dir; a/b",
                                        "type=dir; ..", "type=file;size=2; ok.txt", "type=dir; old"}),
                        Listed("MLSD old", {"type=file;size=1; f", "type=file;size=1; ../up"})));
    const TBrowseListing listing = BrowseList(run.Remote(), "");
    ASSERT_EQ(listing.Entries.size(), 2u);
    EXPECT_EQ(listing.Entries[0].Name, "ok.txt");
    EXPECT_EQ(listing.Entries[1].Name, "old");
    EXPECT_EQ(listing.Unusable, 3);  // ".." is no entry at all
    // Nothing of "old" goes when it lists a name no command can carry (the script has no DELE).
    EXPECT_THROW(BrowseDeletions(run.Remote(), "old", true), Exception);
    run.End();
}

TEST(RemoteBrowserListings, LinksAreDeletedAsLinksNeverListedInto) {
    TBrowseRun run(Join(Listed("MLSD site", {"type=OS.unix=slink:/var/www; www", "type=file;size=1; f",
                                             "type=dir; sub"}),
                        Join(Listed("MLSD site/sub", {"type=file;size=1; g"}),
                             {Peer::Expect("DELE site/www"), Peer::Reply("250 Deleted."), Peer::Expect("DELE site/f"),
                              Peer::Reply("250 Deleted."), Peer::Expect("DELE site/sub/g"), Peer::Reply("250 Deleted."),
                              Peer::Expect("RMD site/sub"), Peer::Reply("250 Removed."), Peer::Expect("RMD site"),
                              Peer::Reply("250 Removed.")})));
    const std::vector<TBrowseDeletion> items = BrowseDeletions(run.Remote(), "site", true);
    std::vector<std::string> paths;
    for (const TBrowseDeletion& item : items) paths.push_back(item.Path + (item.Folder ? "/" : ""));
    EXPECT_EQ(paths, (std::vector<std::string>{"site/www", "site/f", "site/sub/g", "site/sub/", "site/"}));
    BrowseDelete(run.Remote(), items);
    run.End();
}

TEST(RemoteBrowserDownloads, ADownloadCutShortIsKeptAsAPartOnly) {
    TBrowseRun run(Join(DataConnectionOpened(true, "RETR big.bin"),
                        {Peer::WriteData("0123456789"), Peer::CloseData(), Peer::Reply("226 Transfer complete.")}),
                   false);
    TTempFolder local;
    const std::string target = local.Path() + "/big.bin";
    const TDownloadResult result = BrowseDownload(run.Remote(), "big.bin", 20, std::nullopt, target);
    EXPECT_EQ(result.End, deShort);
    EXPECT_EQ(result.Size, 10);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(FileContent(local.Path() + "/.big.morva-part.bin"), "0123456789");
    run.End();
}

}  // namespace
}  // namespace morva::test

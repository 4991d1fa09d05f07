// The folder watcher: how a burst's events coalesce into the changes sent, and the watcher
// itself on inotify over a temporary tree (real files, real renames, a new folder).
#include "transfer/folder_watcher.h"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_file.h"
#include "transfer/publish_plan.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

// Covers the watcher in three layers: the filters that decide which paths count, the change set
// that folds one burst's events into changed, removed and renamed lists, and the running watcher
// over a temporary tree. The filters and the change set are driven by hand-written values, with a
// filter callback deciding what is dropped. The fixture tests do real file operations and then
// poll until a settled burst comes out. Each burst is handed over once, so the order of file
// operations and Next calls is part of what they check.
TEST(WatchScratchName, EditorsAndToolsScratchFilesAreRecognised) {
    struct TCase {
        const char* Name;
        bool Scratch;
    };
    // The false rows mark the limits of the match: 4913 counts only as the whole name, so 49130 is
    // kept; .swp needs a leading dot on the name, so index.swp is kept; .tmp must come last, so
    // a.tmp.html is kept.
    const TCase cases[] = {
        {".index.html.swp", true}, {".index.html.swx", true}, {"index.html~", true},  {"4913", true},
        {".#index.html", true},    {"page.tmp", true},         {".a.css.morva-part", true}, {".a.morva-part.css", true},
        {"index.html", false},     {"swp", false},             {"index.swp", false},  {"49130", false},
        {"a.tmp.html", false},     {".htaccess", false},       {"#index.html#", false},
    };
    for (const TCase& item : cases) EXPECT_EQ(WatchScratchName(item.Name), item.Scratch) << item.Name;
}

TEST(WatchIgnored, ScratchFilesAndTheConfiguredExclusions) {
    const TPathPatterns exclude({".git/", "*.log", "build/cache/"});
    // None of the three patterns matches this path, so the result rests on the scratch check of
    // its last part.
    EXPECT_TRUE(WatchIgnored(exclude, "css/.site.css.swp", false));
    EXPECT_TRUE(WatchIgnored(exclude, ".git", true));
    EXPECT_TRUE(WatchIgnored(exclude, "logs/erro.log", false));
    EXPECT_TRUE(WatchIgnored(exclude, "build/cache", true));
    // The same path as the line before, now as a file: a pattern ending in a slash applies to
    // folders only.
    EXPECT_FALSE(WatchIgnored(exclude, "build/cache", false));
    EXPECT_FALSE(WatchIgnored(exclude, "css/site.css", false));
    // A folder may be called like a scratch file: only files are scratch.
    EXPECT_FALSE(WatchIgnored(exclude, "backup~", true));

    // The folder's .morvaignore counts too, and is itself never sent.
    TTempFolder site;
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
    // closed before WatchExclusions reads it.
    std::ofstream(fs::path(site.Path()) / ".morvaignore") << "segredo.txt\n";
    const TPathPatterns withFile = WatchExclusions(site.Path(), {"*.log"});
    for (const char* path : {"segredo.txt", "a/segredo.txt", ".morvaignore", "erro.log"})
        EXPECT_TRUE(WatchIgnored(withFile, path, false)) << path;
    EXPECT_FALSE(WatchIgnored(withFile, "index.html", false));
    // One that cannot be read leaves the configuration's patterns (the publish says why).
    fs::create_directory(fs::path(site.Path()) / "pasta");
    // A folder in the file's place cannot be read as text whatever rights the test runs with; a
    // file with its read permission removed would still open for root.
    fs::create_directory(fs::path(site.Path()) / "pasta" / ".morvaignore");
    const TPathPatterns unreadable = WatchExclusions(site.Path() + "/pasta", {"*.log"});
    EXPECT_TRUE(WatchIgnored(unreadable, "erro.log", false));
    // The parent's .morvaignore names this file, but the watched root is now pasta, and the
    // parent's patterns do not reach it.
    EXPECT_FALSE(WatchIgnored(unreadable, "segredo.txt", false));
}

// A burst's events as a test writes them.
struct TStep {
    enum { Create, Change, ChangeFolder, Remove, RemoveFolder, Rename, RenameFolder, Overflow } Kind;
    std::string Path;
    // Read only by the two rename kinds; the other rows leave it blank.
    std::string To;
};

// Kinds ending in Folder make the same call as their plain form with the folder flag set. Created
// takes no such flag, so a new folder is written as Create followed by ChangeFolder, as in the row
// for novo.
void Apply(TWatchChangeSet& ASet, const TStep& AStep) {
    switch (AStep.Kind) {
        case TStep::Create: ASet.Created(AStep.Path); break;
        case TStep::Change: ASet.Changed(AStep.Path, false); break;
        case TStep::ChangeFolder: ASet.Changed(AStep.Path, true); break;
        case TStep::Remove: ASet.Removed(AStep.Path, false); break;
        case TStep::RemoveFolder: ASet.Removed(AStep.Path, true); break;
        case TStep::Rename: ASet.Renamed(AStep.Path, AStep.To, false); break;
        case TStep::RenameFolder: ASet.Renamed(AStep.Path, AStep.To, true); break;
        case TStep::Overflow: ASet.SetRescan(wrOverflow); break;
    }
}

TEST(WatchChangeSet, EventsOfABurstCoalesceIntoWhatIsSent) {
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        // Filled in the order changed, removed, renamed, rescan; a row that stops early expects
        // the defaults for the rest.
        TWatchChanges Expected;
    };
    // What counts is whether the server may already hold a name. x, created and removed within the
    // burst, leaves nothing, while a, removed, made anew and removed again, still ends as a
    // removal because the old a is out there. Changes are listed under the names valid after the
    // renames: css/a.css written and css renamed to estilo gives the rename plus estilo/a.css.
    const std::vector<TCase> cases = {
        {"an in-place write", {{TStep::Change, "a.html", ""}, {TStep::Change, "a.html", ""}}, {{"a.html"}, {}, {}}},
        {"sed -i: a new file renamed onto the name",
         {{TStep::Create, "sedX1b2", ""}, {TStep::Change, "sedX1b2", ""}, {TStep::Rename, "sedX1b2", "a.html"}},
         {{"a.html"}, {}, {}}},
        {"vim: write test, backup by rename, new file, backup removed",
         {{TStep::Create, "4913", ""},
          {TStep::Change, "4913", ""},
          {TStep::Remove, "4913", ""},
          {TStep::Rename, "a.html", "a.html~"},
          {TStep::Create, "a.html", ""},
          {TStep::Change, "a.html", ""},
          {TStep::Remove, "a.html~", ""}},
         {{"a.html"}, {}, {}}},
        {"a .tmp file written and renamed onto its name",
         {{TStep::Create, "a.html.tmp", ""}, {TStep::Change, "a.html.tmp", ""}, {TStep::Rename, "a.html.tmp", "a.html"}},
         {{"a.html"}, {}, {}}},
        {"a file made and removed within the burst", {{TStep::Create, "x", ""}, {TStep::Change, "x", ""}, {TStep::Remove, "x", ""}},
         {}},
        {"a file removed", {{TStep::Remove, "old.html", ""}}, {{}, {"old.html"}, {}}},
        {"removed and written again", {{TStep::Remove, "a", ""}, {TStep::Create, "a", ""}, {TStep::Change, "a", ""}},
         {{"a"}, {}, {}}},
        {"removed again after being made anew",
         {{TStep::Remove, "a", ""}, {TStep::Create, "a", ""}, {TStep::Change, "a", ""}, {TStep::Remove, "a", ""}},
         {{}, {"a"}, {}}},
        {"a rename of a file the server has", {{TStep::Rename, "a.html", "b.html"}}, {{}, {}, {{"a.html", "b.html", false}}}},
        {"a rename, then the new name written",
         {{TStep::Rename, "a.html", "b.html"}, {TStep::Change, "b.html", ""}},
         {{"b.html"}, {}, {{"a.html", "b.html", false}}}},
        {"a file written, then renamed: the rename first, then the new content",
         {{TStep::Change, "a.html", ""}, {TStep::Rename, "a.html", "b.html"}},
         {{"b.html"}, {}, {{"a.html", "b.html", false}}}},
        {"a rename onto a removed name",
         {{TStep::Remove, "b.html", ""}, {TStep::Rename, "a.html", "b.html"}},
         {{}, {}, {{"a.html", "b.html", false}}}},
        {"a rename to a scratch name is a removal", {{TStep::Rename, "a.html", "a.html~"}}, {{}, {"a.html"}, {}}},
        {"scratch files only", {{TStep::Create, ".a.swp", ""}, {TStep::Change, ".a.swp", ""}, {TStep::Change, "b~", ""}}, {}},
        {"a new folder covers what comes into it",
         {{TStep::ChangeFolder, "img", ""}, {TStep::Create, "img/a.png", ""}, {TStep::Change, "img/a.png", ""}},
         {{"img"}, {}, {}}},
        {"a new folder renamed is the new name",
         {{TStep::Create, "novo", ""},
          {TStep::ChangeFolder, "novo", ""},
          {TStep::Change, "novo/a", ""},
          {TStep::RenameFolder, "novo", "img"}},
         {{"img"}, {}, {}}},
        {"a folder renamed carries the changes inside it",
         {{TStep::Change, "css/a.css", ""}, {TStep::RenameFolder, "css", "estilo"}},
         {{"estilo/a.css"}, {}, {{"css", "estilo", true}}}},
        {"a folder removed takes what was inside it",
         {{TStep::Change, "img/a.png", ""}, {TStep::Remove, "img/b.png", ""}, {TStep::RemoveFolder, "img", ""}},
         {{}, {"img"}, {}}},
        {"an overflow asks for a full compare", {{TStep::Change, "a", ""}, {TStep::Overflow, "", ""}},
         {{"a"}, {}, {}, wrOverflow}},
    };
    for (const TCase& item : cases) {
        SCOPED_TRACE(item.Name);
        // The vim row depends on this filter: a.html~ is ignored, so the backup rename first
        // counts as removing a.html, and the new a.html then turns that into a change. A fresh set
        // per row keeps rows independent.
        TWatchChangeSet set([](const std::string& APath, bool AFolder) {
            return WatchIgnored(TPathPatterns(DefaultPublishExclusions()), APath, AFolder);
        });
        for (const TStep& step : item.Steps) Apply(set, step);
        // Asked before Take, which empties the set.
        EXPECT_EQ(set.Empty(), item.Expected.Empty());
        const TWatchChanges taken = set.Take();
        EXPECT_EQ(taken.Changed, item.Expected.Changed);
        EXPECT_EQ(taken.Removed, item.Expected.Removed);
        EXPECT_EQ(taken.Renamed, item.Expected.Renamed);
        EXPECT_EQ(taken.Rescan, item.Expected.Rescan);
        EXPECT_TRUE(set.Empty()) << "a new burst begins";
    }
}

// The watcher over a temporary tree, with a short settle time.
class FolderWatcherOnTree : public ::testing::Test {
protected:
    // The tree is complete before the watcher starts, so building it does not show up in a test's
    // first burst. It has three folders, the root, css and css/img, which the watch counts in the
    // tests build on.
    void SetUp() override {
        fs::create_directories(Root.Path() + "/css/img");
        Write("index.html", "<p>um</p>");
        Write("css/site.css", "p{}");
        StartWatcher();
    }

    // Kept apart from SetUp so that a test can drop the watcher and start another over a prepared
    // tree. The settle time and the callback are set before Start, so they hold from the first
    // event.
    void StartWatcher() {
        Watcher = std::make_unique<TFolderWatcher>(Root.Path(), [](const std::string& APath, bool AFolder) {
            // Besides scratch names only .git is filtered. A .log file does pass, which the test
            // with acesso.log needs.
            return WatchIgnored(TPathPatterns({".git/"}), APath, AFolder);
        });
        // The tests' pauses of 200 and 300 ms are chosen against this value: both are longer than
        // the quiet that ends a burst.
        Watcher->SetSettleMs(150);
        Watcher->OnChangesWaiting = [this](TFolderWatcher*) { ++Waiting; };
        Watcher->Start();
    }

    // The stream closes within the statement, so the file is complete when this returns. The
    // parent folder must exist, as the stream does not create it.
    void Write(const std::string& APath, const std::string& AContent) {
        std::ofstream(Root.Path() + "/" + APath, std::ios::binary) << AContent;
    }

    // The next burst, waited for at most 5 s (a hang guard).
    TWatchChanges Next() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Comes back empty until a burst has settled. A burst that is not empty is gone from
            // the watcher once taken, so it must be returned here.
            TWatchChanges changes = Watcher->Take();
            if (!changes.Empty()) return changes;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A non-fatal failure, since fatal assertions cannot be used in a function that returns a
        // value; the caller goes on with empty changes and reaches its own cleanup.
        ADD_FAILURE() << "no burst came";
        return {};
    }

    // Members are destroyed in reverse order, so the watcher goes before the folder it watches is
    // removed.
    TTempFolder Root;
    std::unique_ptr<TFolderWatcher> Watcher;
    std::atomic<int> Waiting{0};
};

TEST_F(FolderWatcherOnTree, WatchesEveryFolderButTheExcludedOnes) {
    fs::create_directories(Root.Path() + "/.git/objects");
    Write(".git/objects/x", "x");
    // The tree's three folders; .git came after the start and is not watched either.
    EXPECT_EQ(Watcher->Watches(), 3u);
    // inotify does not watch subfolders by itself, so this event arrives only if css/img has a
    // watch of its own.
    Write("css/img/logo.svg", "<svg/>");
    const TWatchChanges changes = Next();
    // The exact list also shows that the file written under .git was dropped.
    EXPECT_EQ(changes.Changed, std::vector<std::string>{"css/img/logo.svg"});
    EXPECT_GE(Waiting.load(), 1) << "the front end was told";
    EXPECT_EQ(Watcher->Watches(), 3u);
}

TEST_F(FolderWatcherOnTree, WritesRenamesAndRemovalsOfOneBurst) {
    // The four operations follow one another without a pause, so they are expected to fall into
    // one burst, well within the 150 ms.
    Write("index.html", "<p>dois</p>");
    fs::rename(Root.Path() + "/css/site.css", Root.Path() + "/css/base.css");
    // Removes a folder only when it is empty, which css/img is after SetUp.
    fs::remove(Root.Path() + "/css/img");
    Write(".index.html.swp", "swap");
    const TWatchChanges changes = Next();
    EXPECT_EQ(changes.Changed, std::vector<std::string>{"index.html"});
    EXPECT_EQ(changes.Removed, std::vector<std::string>{"css/img"});
    EXPECT_EQ(changes.Renamed, (std::vector<TWatchRename>{{"css/site.css", "css/base.css", false}}));
    EXPECT_TRUE(Watcher->Take().Empty()) << "taken once";
}

TEST_F(FolderWatcherOnTree, ANewFolderIsWatchedAndItsFilesComeWithIt) {
    fs::create_directories(Root.Path() + "/js/lib");
    Write("js/lib/a.js", "a");
    // js alone stands for js/lib and a.js. This burst must be taken before b.js is written, or
    // b.js would be covered by js too.
    EXPECT_EQ(Next().Changed, std::vector<std::string>{"js"});
    // Its folders are watched from now on.
    Write("js/lib/b.js", "b");
    EXPECT_EQ(Next().Changed, std::vector<std::string>{"js/lib/b.js"});
    // A folder renamed keeps its watches under the new name.
    fs::rename(Root.Path() + "/js", Root.Path() + "/scripts");
    EXPECT_EQ(Next().Renamed, (std::vector<TWatchRename>{{"js", "scripts", true}}));
    Write("scripts/lib/c.js", "c");
    // An inotify watch stays with the folder itself through a rename, so the path kept for it, and
    // for lib below it, has to change from js to scripts for this to come out right.
    EXPECT_EQ(Next().Changed, std::vector<std::string>{"scripts/lib/c.js"});
}

TEST_F(FolderWatcherOnTree, MovesOutOfAndIntoTheTree) {
    TTempFolder outside;
    // The kernel reports only the departure, with no matching arrival in the tree, so the move
    // ends as a removal. Both temporary folders must be on one file system, or the rename throws.
    fs::rename(Root.Path() + "/css", outside.Path() + "/css");
    TWatchChanges changes = Next();
    EXPECT_EQ(changes.Removed, std::vector<std::string>{"css"});
    EXPECT_TRUE(changes.Renamed.empty());
    // Its folders are no longer watched: what happens there now is none of the tree's.
    EXPECT_EQ(Watcher->Watches(), 1u);
    std::ofstream(outside.Path() + "/css/img/fora.png") << "x";
    fs::create_directories(outside.Path() + "/docs/sub");
    std::ofstream(outside.Path() + "/docs/sub/a.txt") << "a";
    // Moving a folder in raises no events for the files already inside, so docs has to be reported
    // as a whole and its subfolders found and watched.
    fs::rename(outside.Path() + "/docs", Root.Path() + "/docs");
    changes = Next();
    EXPECT_EQ(changes.Changed, std::vector<std::string>{"docs"});
    EXPECT_TRUE(changes.Removed.empty());
    // The root, docs and docs/sub.
    EXPECT_EQ(Watcher->Watches(), 3u);
    Write("docs/sub/b.txt", "b");
    EXPECT_EQ(Next().Changed, std::vector<std::string>{"docs/sub/b.txt"});
}

TEST_F(FolderWatcherOnTree, AFileStillBeingWrittenWaitsForItsEnd) {
    std::ofstream slow(Root.Path() + "/grande.bin", std::ios::binary);
    for (int i = 0; i < 4; ++i) {
        slow << std::string(1000, 'x') << std::flush;
        // Longer than the 150 ms settle time, so quiet alone would have ended the burst; the file
        // still being open is what holds it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(Watcher->Take().Empty()) << "handed over while open, after write " << i;
    }
    slow.close();
    EXPECT_EQ(Next().Changed, std::vector<std::string>{"grande.bin"});
}

// A file held open and written all the time (a server's log in the tree) holds no burst up.
TEST_F(FolderWatcherOnTree, AFileWrittenAllTheTimeHoldsNothingUp) {
    // Opened before the watch starts, as a server that was running already.
    Watcher.reset();
    std::ofstream log(Root.Path() + "/acesso.log", std::ios::binary);
    log << "início\n" << std::flush;
    StartWatcher();
    // Far beyond the 5 s that Next waits, so the burst cannot come out merely because the maximum
    // wait ran out.
    Watcher->SetMaxWaitMs(60000);
    Write("index.html", "<p>dois</p>");
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        while (writing) {
            log << "linha\n" << std::flush;
            // Writes come about every 30 ms, so if they counted as activity the 150 ms of quiet
            // would not be reached.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    const TWatchChanges changes = Next();
    // The writer uses log and this flag by reference and must be joined before they go out of
    // scope; destroying a thread that is still joinable ends the program.
    writing = false;
    writer.join();
    EXPECT_EQ(changes.Changed, std::vector<std::string>{"index.html"});
}

TEST_F(FolderWatcherOnTree, AQueueOverflowAsksForAFullCompare) {
    // The kernel overflows its queue only past fs.inotify.max_queued_events, which a test
    // cannot lower: the record it then sends is fed as the descriptor would give it.
    alignas(inotify_event) char record[sizeof(inotify_event)] = {};
    inotify_event overflow{};
    // The kernel's overflow record belongs to no watch and carries -1 here. Its name length stays
    // zero, so the record is exactly the size of the structure.
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(record, &overflow, sizeof overflow);
    Watcher->Feed(record, sizeof record);
    // Nothing was changed, removed or renamed, so Next returns only because a rescan request alone
    // makes the changes non-empty.
    EXPECT_EQ(Next().Rescan, wrOverflow);
}

TEST_F(FolderWatcherOnTree, StopIsImmediateAndNothingComesAfterIt) {
    const auto start = std::chrono::steady_clock::now();
    Watcher->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a hang guard";
    // Read after Stop, so the check compares against whatever was counted up to then.
    const int before = Waiting.load();
    Write("index.html", "depois");
    // Twice the settle time, long enough for a watcher still running to have reported the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Waiting.load(), before);
}

}  // namespace
}  // namespace morva::test

// The publish decision for one entry, as a table: a local item against the server's item of
// the same name (as MLSD or LIST gives it), with or without the server's MDTM time. Also the
// exclusion patterns and the temporary names.
#include "transfer/publish_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

// Whole seconds with no millisecond part, so offsets in the tables read directly: Base + 999 still
// falls in the same second, while Base + 2000 is two full seconds later.
const std::int64_t Base = TIdFtpTime{2025, 3, 10, 12, 30, 15, 0}.UnixMs();

// The fields go by position: folder flag, size, modification time. The item is built without a
// name, since the tables start from two entries already paired by name.
TPublishLocalItem LocalFile(std::int64_t ASize, std::int64_t AModifiedMs) { return {false, ASize, AModifiedMs}; }
TPublishLocalItem LocalFolder() { return {true, 0, 0}; }

// The defaults describe an entry about which the server told nothing but its kind: no size, no
// time, no precision. AUtc defaults to false, so a time counts as server-local unless a row says
// otherwise. AExact defaults to true, so a row whose size is only a block count must pass false.
TRemoteEntry Remote(TRemoteKind AKind, std::optional<std::int64_t> ASize = std::nullopt,
                    std::optional<std::int64_t> ATimeMs = std::nullopt, TRemoteTimePrecision APrecision = rtNone,
                    bool AUtc = false, bool AExact = true) {
    TRemoteEntry item;
    item.Name = "x";
    item.Kind = AKind;
    item.Size = ASize;
    item.SizeExact = AExact;
    item.ModifiedMs = ATimeMs;
    item.Precision = APrecision;
    item.TimeUtc = AUtc;
    return item;
}
// As MLSD gives a file: exact size, UTC time to the second.
TRemoteEntry Mlsd(std::int64_t ASize, std::int64_t ATimeMs) { return Remote(rkFile, ASize, ATimeMs, rtSecond, true); }
// As Unix LIST gives a recent file: exact size, server-local time to the minute.
TRemoteEntry UnixList(std::int64_t ASize, std::int64_t ATimeMs) { return Remote(rkFile, ASize, ATimeMs, rtMinute); }

// Each row is one pairing. An empty Local stands for an entry found only on the server, an empty
// Remote for one found only locally, and no row leaves both empty.
TEST(PublishDecision, EachLocalAndServerItemGivesItsActionAndReason) {
    struct Case {
        const char* What;
        std::optional<TPublishLocalItem> Local;
        std::optional<TRemoteEntry> Remote;
        // Empty when no MDTM time is at hand. The rows with an answer show it taking the place of
        // the listing's time: the file to the day and one hour newer locally is skipped on size
        // alone without it, and sent as newer with it.
        std::optional<std::int64_t> ModTimeMs;  // the server's MDTM answer
        TPublishDecision Expected;
        // Looked at only when both sides are present; in rows with one side missing the value is a
        // filler.
        bool NeedsModTime;
    };
    // The rows follow the order of the checks. Kinds come first: a folder against a file or link
    // is a conflict, whatever the sizes. Exact sizes come next: 11 against 10 is sent even though
    // the local file is a minute older. Times come last and count in whole seconds, in one
    // direction: Base + 999 against Base is the same, Base + 2000 is newer, and an older local
    // file is skipped. A block count is never held against a byte size: 1000 bytes against 2
    // blocks is not comparable, so without an MDTM time the file is sent.
    const std::vector<Case> cases = {
        {"on the server only", std::nullopt, Mlsd(10, Base), {}, {paDelete, prNotLocal}, false},
        {"folder on the server only", std::nullopt, Remote(rkFolder), {}, {paDelete, prNotLocal}, false},
        {"new folder", LocalFolder(), std::nullopt, {}, {paMakeFolder, prNew}, false},
        {"folder on both", LocalFolder(), Remote(rkFolder), {}, {paKeepFolder, prFolderExists}, false},
        {"folder where the server has a file", LocalFolder(), Mlsd(10, Base), {}, {paConflict, prRemoteIsFile}, false},
        {"folder where the server has a link", LocalFolder(), Remote(rkLink), {}, {paConflict, prRemoteIsOther}, false},
        {"new file", LocalFile(10, Base), std::nullopt, {}, {paSend, prNew}, false},
        {"file where the server has a folder",
         LocalFile(10, Base),
         Remote(rkFolder),
         {},
         {paConflict, prRemoteIsFolder},
         false},
        {"file where the server has a link",
         LocalFile(10, Base),
         Remote(rkLink, 10),
         {},
         {paConflict, prRemoteIsOther},
         false},
        {"file where the server has a device",
         LocalFile(10, Base),
         Remote(rkOther),
         {},
         {paConflict, prRemoteIsOther},
         false},
        // MLSD: exact sizes, UTC seconds.
        {"MLSD, size differs, older locally",
         LocalFile(11, Base - 60000),
         Mlsd(10, Base),
         {},
         {paSend, prSizeDiffers},
         false},
        {"MLSD, newer locally by 2 s", LocalFile(10, Base + 2000), Mlsd(10, Base), {}, {paSend, prNewerLocally}, false},
        {"MLSD, time set from the local one (its fraction dropped)",
         LocalFile(10, Base + 999),
         Mlsd(10, Base),
         {},
         {paSkip, prSame},
         false},
        {"MLSD, newer on the server (upload time)",
         LocalFile(10, Base - 3600000),
         Mlsd(10, Base),
         {},
         {paSkip, prSame},
         false},
        {"MLSD, to the millisecond: still whole seconds count",
         LocalFile(10, Base + 500),
         Remote(rkFile, 10, Base, rtMillisecond, true),
         {},
         {paSkip, prSame},
         false},
        {"MLSD, no size, same time",
         LocalFile(10, Base),
         Remote(rkFile, std::nullopt, Base, rtSecond, true),
         {},
         {paSkip, prSame},
         false},
        // Coarser than a second, even in UTC: an edit within the same day is told by MDTM.
        {"UTC time to the day, no MDTM",
         LocalFile(10, Base + 3600000),
         Remote(rkFile, 10, Base, rtDay, true),
         {},
         {paSkip, prSameSizeOnly},
         true},
        {"UTC time to the day, MDTM older",
         LocalFile(10, Base + 3600000),
         Remote(rkFile, 10, Base, rtDay, true),
         Base,
         {paSend, prNewerLocally},
         true},
        // LIST: server-local minutes or days, never compared with the local time.
        {"LIST, size differs", LocalFile(11, Base), UnixList(10, Base), {}, {paSend, prSizeDiffers}, false},
        {"LIST, same size, no MDTM",
         LocalFile(10, Base + 7200000),
         UnixList(10, Base),
         {},
         {paSkip, prSameSizeOnly},
         true},
        {"LIST, same size, MDTM older",
         LocalFile(10, Base + 2000),
         UnixList(10, Base),
         Base,
         {paSend, prNewerLocally},
         true},
        {"LIST, same size, MDTM the same second",
         LocalFile(10, Base + 400),
         UnixList(10, Base),
         Base,
         {paSkip, prSame},
         true},
        {"LIST, same size, MDTM newer", LocalFile(10, Base), UnixList(10, Base), Base + 5000, {paSkip, prSame}, true},
        {"LIST as DOS gives it, day and minute, same size",
         LocalFile(10, Base),
         Remote(rkFile, 10, Base, rtMinute),
         {},
         {paSkip, prSameSizeOnly},
         true},
        {"VMS blocks, no MDTM",
         LocalFile(1000, Base),
         Remote(rkFile, 2, Base, rtMinute, false, false),
         {},
         {paSend, prNotComparable},
         true},
        {"VMS blocks, MDTM the same",
         LocalFile(1000, Base),
         Remote(rkFile, 2, Base, rtMinute, false, false),
         Base,
         {paSkip, prSame},
         true},
        {"no size, no time", LocalFile(10, Base), Remote(rkFile), {}, {paSend, prNotComparable}, true},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the checks below sit on the same lines for the
        // whole table.
        SCOPED_TRACE(c.What);
        // The digest argument is left out here, so these rows show the decision by kind, size and
        // time alone; the next test passes it.
        const TPublishDecision decision = PublishDecision(c.Local, c.Remote, c.ModTimeMs);
        // Compared as text so that a failure prints words and not enum numbers. Two decisions that
        // read the same would therefore pass as equal.
        EXPECT_EQ(PublishActionText(decision.Action) + ", " + PublishReasonText(decision.Reason),
                  PublishActionText(c.Expected.Action) + ", " + PublishReasonText(c.Expected.Reason));
        // PublishNeedsModTime takes the items themselves, and dereferencing an empty optional is
        // undefined behaviour, so the rows with one side missing must be left out.
        if (c.Local && c.Remote) {
            // The question depends on the two items and not on c.ModTimeMs: it stays true in rows
            // that already carry an answer, because it tells whether MDTM is worth asking for at
            // all.
            EXPECT_EQ(PublishNeedsModTime(*c.Local, *c.Remote), c.NeedsModTime);
        }
    }
}

// A file that would be kept goes when the server's digest of it differs; any other decision
// stands whatever the digest.
TEST(PublishDecision, TheDigestDecidesOnlyForAFileThatWouldBeKept) {
    struct Case {
        const char* What;
        TPublishLocalItem Local;
        TRemoteEntry Remote;
        // The outcome of the digest comparison, made before the decision: true when both digests
        // agree. It is handed on as the fourth argument.
        bool SameContent;
        TPublishDecision Expected;
    };
    // The digest works in one direction only. Disagreement turns a skip into a send, and agreement
    // changes a skip's reason to prSameContent. Agreement does not hold back a file whose size
    // differs or which is newer locally, and disagreement does not turn the conflict with a folder
    // into a send.
    const std::vector<Case> cases = {
        {"same size and time, digest differs", LocalFile(10, Base), Mlsd(10, Base), false, {paSend, prContentDiffers}},
        {"same size and time, digest agrees", LocalFile(10, Base), Mlsd(10, Base), true, {paSkip, prSameContent}},
        {"same size, no time, digest differs", LocalFile(10, Base), Remote(rkFile, 10), false,
         {paSend, prContentDiffers}},
        {"size differs, digest agrees", LocalFile(11, Base), Mlsd(10, Base), true, {paSend, prSizeDiffers}},
        {"newer locally, digest agrees", LocalFile(10, Base + 5000), Mlsd(10, Base), true, {paSend, prNewerLocally}},
        {"a folder there", LocalFile(10, Base), Remote(rkFolder), false, {paConflict, prRemoteIsFolder}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // No MDTM time is passed, so the listing's own time and the digest are all that can settle
        // a row.
        const TPublishDecision decision = PublishDecision(c.Local, c.Remote, std::nullopt, c.SameContent);
        EXPECT_EQ(PublishActionText(decision.Action) + ", " + PublishReasonText(decision.Reason),
                  PublishActionText(c.Expected.Action) + ", " + PublishReasonText(c.Expected.Reason));
    }
    // The braces give the kind, the path and a count. This notice speaks of the server as a whole,
    // so its path is empty and its text quotes none; the one below concerns a single file and
    // quotes it.
    EXPECT_EQ(PublishNoticeText({pnChecksumNotOffered, "", 0}),
              "O servidor não oferece o hash dos arquivos; só o tamanho e a data foram comparados.");
    EXPECT_EQ(PublishNoticeText({pnChecksumNotGiven, "css/site.css", 0}),
              "O servidor não informou o hash de \"css/site.css\"; só o tamanho e a data foram comparados.");
}

// These are the exact Portuguese texts, so a change of wording must be made here as well. The
// tables above compare through the same functions and would not notice it.
TEST(PublishDecision, ReasonsReadAsTheLogShowsThem) {
    EXPECT_EQ(PublishReasonText(prNew), "novo");
    EXPECT_EQ(PublishReasonText(prSizeDiffers), "tamanho diferente");
    EXPECT_EQ(PublishReasonText(prNewerLocally), "mais novo localmente");
    EXPECT_EQ(PublishReasonText(prSame), "igual");
    EXPECT_EQ(PublishReasonText(prNotLocal), "não existe localmente");
    EXPECT_EQ(PublishNoticeText({pnLinkNotFollowed, "css/atual", 0}), "Link simbólico não seguido: \"css/atual\".");
    // The third field is the number of lines that could not be read. Only the plural form is
    // checked here.
    EXPECT_EQ(PublishNoticeText({pnUnreadListingLines, "img", 2}),
              "2 linhas da listagem da pasta \"img\" no servidor não puderam ser lidas.");
}

TEST(PublishExclusions, DefaultsAndPatternsMatchNamesOrPaths) {
    struct Case {
        std::vector<std::string> Patterns;
        // Relative to the published folder, with no slash at either end; whether it is a folder is
        // told by the flag beside it.
        std::string Path;
        bool Folder;
        bool Excluded;
    };
    // Taken from the program and not copied, so a changed default shows up in the rows that use
    // it.
    const std::vector<std::string> defaults = DefaultPublishExclusions();
    const std::vector<Case> cases = {
        {defaults, ".git", true, true},
        {defaults, "vendor/lib/.git", true, true},
        {defaults, ".git", false, false},  // "dir/" patterns name folders only
        {defaults, "a/.svn", true, true},
        {defaults, "img/.DS_Store", false, true},
        {defaults, "Thumbs.db", false, true},
        {defaults, "index.html~", false, true},
        {defaults, "css/.site.css.swp", false, true},
        {defaults, ".htaccess", false, false},
        {defaults, "index.html", false, false},
        {{"cache/tmp/"}, "cache/tmp", true, true},
        {{"cache/tmp/"}, "other/cache/tmp", true, false},
        {{"/drafts/*.md"}, "drafts/a.md", false, true},
        {{"drafts/*.md"}, "drafts/sub/a.md", false, false},
        {{"*.log"}, "logs/x.log", false, true},
        {{}, ".git", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(PublishExcluded(c.Patterns, c.Path, c.Folder), c.Excluded);
    }
}

// A listed name is used only when it names an entry of its own folder and nothing else.
TEST(PublishListedNames, OnlyNamesOfTheFolderItselfAreUsable) {
    struct Case {
        std::string Name;
        bool Usable;
    };
    // Blanks are ignored when looking for "." and "..", so " ." and "\t..\t" are refused, while "
    // leading" stays usable because a real name remains. Dots alone are no reason to refuse: "..."
    // and "a..b" pass. The name with a NUL is built with its length, 3 + 1 + 4 = 8; without it the
    // string would end at "bad", a usable name, and the row would test nothing.
    const std::vector<Case> cases = {
        {"index.html", true},
        {".htaccess", true},
        {"...", true},
        {"..x", true},
        {"nome com espaço.txt", true},
        {" leading", true},
        {"a..b", true},
        {".x.morva-part", true},
        {"../x", false},
        {"/etc/passwd", false},
        {"a/b", false},
        {"a/", false},
        {"..\\..\\x", false},
        {"a\\b", false},
        {std::string("bad\0name", 8), false},
        {".", false},
        {"..", false},
        {" .", false},
        {".. ", false},
        {"\t..\t", false},
        {"", false},
        {"   ", false},
        {"a\rb", false},
        {"a\nb", false},
    };
    for (const Case& c : cases) {
        // The brackets make empty and blank names visible in a failure message.
        SCOPED_TRACE("[" + c.Name + "]");
        EXPECT_EQ(PublishListedNameUsable(c.Name), c.Usable);
    }
    // The eight bytes are a, NUL, ESC, [, 2, J, / and b, again with an explicit length because of
    // the NUL. ESC [2J clears a terminal's screen, so control bytes must appear as \x00 and \x1B
    // and not reach the log raw.
    EXPECT_EQ(PublishNoticeText({pnListedNameRefused, "css", 0, std::string("a\0\x1b[2J/b", 8)}),
              "Nome ignorado na listagem da pasta \"css\" do servidor: \"a\\x00\\x1B[2J/b\" (um nome não pode conter "
              "\"/\", \"\\\", NUL nem quebra de linha, nem ser \".\" ou \"..\").");
    // For an alias the fourth field holds the other folder's path. When it is empty, as in the
    // next check, the published folder itself is meant and shown as ".".
    EXPECT_EQ(PublishNoticeText({pnFolderAlias, "www", 0, "public"}),
              "No servidor, \"www\" é a mesma pasta que \"public\"; nada foi apagado através dela.");
    EXPECT_EQ(PublishNoticeText({pnFolderAlias, "site/up", 0, ""}),
              "No servidor, \"site/up\" é a mesma pasta que \".\"; nada foi apagado através dela.");
}

// A part keeps its file's extension last, and leads back to its file; so do parts of the
// older form, which no send uses any more.
TEST(PublishTempNames, PartsKeepTheExtensionAndLeadBackToTheirFile) {
    struct Case {
        std::string Name;
        std::string Part;
    };
    // The name is split at its last dot and the marker goes between: "archive.tar.gz" becomes
    // "archive.tar" and "gz". A leading dot does not start an extension, and nor does a final one,
    // so "x." counts as a whole. Without the separate dotfile marker, ".htpasswd" and "htpasswd"
    // would share the part ".htpasswd.morva-part", and one could overwrite the other or lead back
    // to the wrong file. Names that contain the marker themselves must also survive the round
    // trip.
    const std::vector<Case> cases = {
        {"wp-config.php", ".wp-config.morva-part.php"},
        {"site.css", ".site.morva-part.css"},
        {"archive.tar.gz", ".archive.tar.morva-part.gz"},
        {"README", ".README.morva-part"},
        {"x.", ".x..morva-part"},
        // A dotfile's part starts as the dotfile does, with a marker of its own: never the
        // part of the same name without the dot.
        {".htaccess", ".htaccess.morva-dot-part"},
        {".htpasswd", ".htpasswd.morva-dot-part"},
        {"htpasswd", ".htpasswd.morva-part"},
        {".user.ini", ".user.morva-dot-part.ini"},
        {"user.ini", ".user.morva-part.ini"},
        {".env", ".env.morva-dot-part"},
        {"a.morva-part", ".a.morva-part.morva-part"},
        {"a.morva-partx", ".a.morva-part.morva-partx"},
        {"x.morva-part.y", ".x.morva-part.morva-part.y"},
        {"nome com espaço.html", ".nome com espaço.morva-part.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(PublishTempName(c.Name), c.Part);
        // The way back must give exactly the original name, because a part's own name is all this
        // function gets to find its file.
        EXPECT_EQ(PublishTempTarget(c.Part), c.Name);
    }
    // The older form: recognised, and told apart from the part a send now uses.
    for (const std::string name : {"wp-config.php", "site.css", ".user.ini", "a.b.c"}) {
        SCOPED_TRACE(name);
        // The older form put the marker after the whole name: ".site.css.morva-part", where a send
        // now uses ".site.morva-part.css".
        const std::string old = "." + name + ".morva-part";
        EXPECT_EQ(PublishTempTarget(old), name);
        // This holds only for names with an extension, which is why the list has no other. For
        // "README" both forms are ".README.morva-part".
        EXPECT_NE(PublishTempName(name), old);
    }
    // An empty result means the name is not a part. These names miss one piece each: the leading
    // dot, the full marker, or a usable name before it. With two extensions after the marker, as
    // in ".a.morva-part.x.y", it is refused too, since a part carries at most one.
    for (const char* other : {"site.css", ".morva-part", "..morva-part", "x.morva-part", ".a.morva-par", "",
                              ".morva-dot-part", "a.morva-dot-part", ".a.morva-dot-part.x.y",
                              "a.morva-part.php", ".a.morva-part.x.y"})
        EXPECT_EQ(PublishTempTarget(other), "") << other;
}

}  // namespace
}  // namespace morva::test

namespace morva::test {
namespace {

TEST(PublishModes, PatternsCoverFilesByNameByPathAndByTheirFolders) {
    struct Case {
        const char* Pattern;
        // The path of a file, never of a folder: only the components before the last one can match
        // a pattern that ends in a slash.
        const char* Path;
        bool Covered;
    };
    const std::vector<Case> cases = {
        // A name at any level.
        {"*.php", "index.php", true},
        {"*.php", "wp/wp-config.php", true},
        {"*.php", "index.php.bak", false},
        {"*.php", "php", false},
        {"?.cgi", "a.cgi", true},
        {"?.cgi", "ab.cgi", false},
        {"wp-config.php", "blog/wp-config.php", true},
        // A path from the published folder; "*" does not cross a "/".
        {"cgi-bin/*", "cgi-bin/run.cgi", true},
        {"cgi-bin/*", "cgi-bin/sub/run.cgi", true},  // by its folder cgi-bin/sub
        {"cgi-bin/*", "cgi-bin", false},
        {"cgi-bin/*", "old/cgi-bin/run.cgi", false},
        {"cgi-bin/*.cgi", "cgi-bin/sub/run.pl", false},
        {"/index.php", "index.php", true},
        {"/index.php", "blog/index.php", false},
        {"blog/*.php", "blog/index.php", true},
        {"blog/*.php", "blogs/index.php", false},
        // A folder and what it holds.
        {"private/", "private/key.pem", true},
        {"private/", "private/a/b/key.pem", true},
        {"private/", "private", false},  // a file of that name
        {"private", "x/private/key.pem", true},
        {"/private/", "x/private/key.pem", false},
        {"*", "anything/at/all.txt", true},
        // Nothing to match.
        {"", "a.php", false},
        {"/", "a.php", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PublishPatternCovers(c.Pattern, c.Path), c.Covered) << c.Pattern << " " << c.Path;
}

TEST(PublishModes, TheSettingReadsAsPairsAndRefusesABadEntry) {
    struct Case {
        const char* Text;
        std::vector<TPublishModeRule> Rules;
        // The entry that must be reported, trimmed of blanks; null when the whole setting is
        // valid.
        const char* Bad;  // none: read
    };
    // Entries are split at commas and trimmed, and empty ones are dropped, so an empty setting is
    // valid and gives no rules. A mode is three octal digits, with one leading zero allowed: "640"
    // and "0640" both give 6*64 + 4*8 = 416, written 0640 here. "789" fails because 8 and 9 are
    // not octal. One bad entry refuses the whole setting, even when a good one stands before it.
    // Mode 000 is a real mode and is kept.
    const std::vector<Case> cases = {
        {"*.php=640, cgi-bin/*=755", {{"*.php", 0640}, {"cgi-bin/*", 0755}}, nullptr},
        {" *.php = 0640 ,,", {{"*.php", 0640}}, nullptr},
        {"*=644,*.cgi=755", {{"*", 0644}, {"*.cgi", 0755}}, nullptr},
        {"a=b.txt=600", {{"a=b.txt", 0600}}, nullptr},  // the mode follows the last "="
        {"secret/=000", {{"secret/", 0}}, nullptr},
        {"", {}, nullptr},
        {"*.php", {}, "*.php"},
        {"*.php=", {}, "*.php="},
        {"=640", {}, "=640"},
        {"/=755", {}, "/=755"},
        {"*.php=640, *.cgi=789", {}, "*.cgi=789"},
        {"*.php=64", {}, "*.php=64"},
        {"*.php=rw-r-----", {}, "*.php=rw-r-----"},
        {"*.php=-640", {}, "*.php=-640"},
        {"*.php=0x1a4", {}, "*.php=0x1a4"},
        // No set-id or sticky bits.
        {"*.cgi=4755", {}, "*.cgi=4755"},
        {"tmp/=1777", {}, "tmp/=1777"},
        {"*.php=06400", {}, "*.php=06400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string bad;
        const std::optional<std::vector<TPublishModeRule>> rules = ParsePublishModes(c.Text, bad);
        if (c.Bad) {
            EXPECT_FALSE(rules.has_value());
            EXPECT_EQ(bad, c.Bad);
        } else {
            // ASSERT leaves the test at once, which keeps the next line from dereferencing an
            // empty optional; the remaining rows are then not run.
            ASSERT_TRUE(rules.has_value()) << bad;
            // Vector equality also checks the order, which matters because a later rule overrides
            // an earlier one.
            EXPECT_EQ(*rules, c.Rules);
        }
    }
}

TEST(PublishModes, TheLastRuleThatCoversAFileDecides) {
    // Ordered from general to specific, as the last match wins. "cgi-bin/index.php" is covered by
    // the first three rules and gets 0755 from the third; "cgi-bin/notes.txt" is covered by the
    // first, third and fourth and gets 0644 from the fourth. With "*" at the end, each file would
    // get 0644.
    const std::vector<TPublishModeRule> rules = {{"*", 0644}, {"*.php", 0640}, {"cgi-bin/*", 0755}, {"cgi-bin/*.txt", 0644}};
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"index.html", 0644}, {"wp-config.php", 0640}, {"cgi-bin/index.php", 0755}, {"cgi-bin/notes.txt", 0644}};
    for (const auto& [path, mode] : cases) EXPECT_EQ(PublishModeOf(rules, path), mode) << path;
    // No covering rule gives an empty result and not 0, because 0 is a mode that a rule can ask
    // for.
    EXPECT_EQ(PublishModeOf({{"*.php", 0640}}, "index.html"), std::nullopt);
    EXPECT_EQ(PublishModeOf({}, "index.php"), std::nullopt);
    // For the mode notices the third field carries the mode, printed in octal: the value 416 must
    // read as 640. The fourth is the server's reply, quoted as it came.
    EXPECT_EQ(PublishNoticeText({pnModeRefused, "wp-config.php", 0640, "550 Permission denied."}),
              "O servidor recusou a permissão 640 de \"wp-config.php\" (550 Permission denied.); outras recusas desta "
              "publicação não serão repetidas.");
    EXPECT_EQ(PublishNoticeText({pnModeNotOffered, "a.cgi", 0755, "500 Unknown SITE command."}),
              "O servidor não muda as permissões dos arquivos (\"a.cgi\": 500 Unknown SITE command.); as permissões de "
              "chmod não foram aplicadas nesta publicação.");
    // Without a reply the colon before it goes as well, leaving only the path in the brackets.
    EXPECT_EQ(PublishNoticeText({pnModeNotOffered, "a.cgi", 0755}),
              "O servidor não muda as permissões dos arquivos (\"a.cgi\"); as permissões de chmod não foram aplicadas "
              "nesta publicação.");
}

}  // namespace
}  // namespace morva::test

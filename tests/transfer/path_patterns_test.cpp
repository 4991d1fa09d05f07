// Patterns in .gitignore syntax: every rule as git reads it, its tricky cases included, and
// which pattern decides a path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_file.h"
#include "transfer/path_patterns.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"

namespace morva::test {
namespace {

struct TCase {
    std::vector<std::string> Lines;
    std::string Path;
    bool Folder;
    // The pattern that makes the path matched, as written; empty: not matched.
    std::string DecidedBy;
};

TEST(PathPatterns, MatchAsGitReadsAGitignore) {
    const std::string longName(2000, 'a');
    const std::vector<TCase> cases = {
        // a name matches at any depth; a pattern with a '/' is anchored at the root
        {{"a"}, "a", false, "a"},
        {{"a"}, "x/y/a", false, "a"},
        {{"a"}, "x/ab", false, ""},
        {{"/a"}, "a", false, "/a"},
        {{"/a"}, "x/a", false, ""},
        {{"doc/frotz"}, "doc/frotz", false, "doc/frotz"},
        {{"doc/frotz"}, "a/doc/frotz", false, ""},
        {{"doc/frotz/"}, "doc/frotz", true, "doc/frotz/"},
        // a trailing '/' names folders only, and what they hold
        {{"foo/"}, "foo", false, ""},
        {{"foo/"}, "foo", true, "foo/"},
        {{"foo/"}, "x/foo", true, "foo/"},
        {{"foo/"}, "foo/bar", false, "foo/"},
        {{"foo/"}, "foo/bar/baz.txt", false, "foo/"},
        {{"foo"}, "foo/bar", false, "foo"},
        // '*' and '?' stay within a name; '*' matches a leading dot
        {{"*.swp"}, ".site.css.swp", false, "*.swp"},
        {{"*.swp"}, "css/.site.css.swp", false, "*.swp"},
        {{"doc/*.txt"}, "doc/a.txt", false, "doc/*.txt"},
        {{"doc/*.txt"}, "doc/sub/a.txt", false, ""},
        {{"x/a?b"}, "x/a/b", false, ""},
        {{"?.txt"}, "a.txt", false, "?.txt"},
        {{"?.txt"}, "ab.txt", false, ""},
        {{"a**b"}, "axyb", false, "a**b"},  // "**" inside a name is one "*"
        {{"x/a**b"}, "x/a/b", false, ""},
        {{"*"}, "any/thing", false, "*"},
        // "**" at the start, at the end and between slashes
        {{"**/foo"}, "foo", false, "**/foo"},
        {{"**/foo"}, "x/y/foo", false, "**/foo"},
        {{"**/foo"}, "x/xfoo", false, ""},
        {{"**/foo/bar"}, "foo/bar", false, "**/foo/bar"},
        {{"**/foo/bar"}, "x/foo/bar", false, "**/foo/bar"},
        {{"abc/**"}, "abc/x", false, "abc/**"},
        {{"abc/**"}, "abc/x/y", false, "abc/**"},
        {{"abc/**"}, "abc", true, ""},
        {{"a/**/b"}, "a/b", false, "a/**/b"},
        {{"a/**/b"}, "a/x/b", false, "a/**/b"},
        {{"a/**/b"}, "a/x/y/b", false, "a/**/b"},
        {{"a/**/b"}, "x/a/b", false, ""},
        {{"a/**/b"}, "a/xb", false, ""},
        {{"**"}, "deep/down/file", false, "**"},
        // brackets: sets, ranges, negation with '!' or '^', classes; never a '/'
        {{"[abc].txt"}, "b.txt", false, "[abc].txt"},
        {{"[abc].txt"}, "d.txt", false, ""},
        {{"[a-c]x"}, "bx", false, "[a-c]x"},
        {{"[!a-c]x"}, "dx", false, "[!a-c]x"},
        {{"[!a-c]x"}, "ax", false, ""},
        {{"[^a]x"}, "ax", false, ""},
        {{"[]]"}, "]", false, "[]]"},
        {{"[a-]"}, "-", false, "[a-]"},
        {{"[[:digit:]]*"}, "2027.html", false, "[[:digit:]]*"},
        {{"[[:digit:]]*"}, "x2027.html", false, ""},
        {{"x[/]y"}, "x/y", false, ""},
        {{"[abc"}, "[abc", false, ""},  // not closed: it matches nothing
        // escapes
        {{"\\#notes"}, "#notes", false, "\\#notes"},
        {{"#notes"}, "#notes", false, ""},  // a comment
        {{"\\!important"}, "!important", false, "\\!important"},
        {{"\\!important"}, "important", false, ""},
        {{"\\*.txt"}, "*.txt", false, "\\*.txt"},
        {{"\\*.txt"}, "a.txt", false, ""},
        {{"[\\]]"}, "]", false, "[\\]]"},
        // trailing spaces are trimmed, unless escaped; case counts
        {{"foo   "}, "foo", false, "foo"},
        {{"foo\\ "}, "foo ", false, "foo\\ "},
        {{"foo\\ "}, "foo", false, ""},
        {{"*.TXT"}, "a.txt", false, ""},
        // '!' takes a pattern back; the last pattern that matches decides
        {{"*.log", "!important.log"}, "debug.log", false, "*.log"},
        {{"*.log", "!important.log"}, "logs/important.log", false, ""},
        {{"!important.log", "*.log"}, "important.log", false, "*.log"},
        {{"abc/**", "!abc/keep.txt"}, "abc/keep.txt", false, ""},
        {{"abc/**", "!abc/keep.txt"}, "abc/sub/keep.txt", false, "abc/**"},
        // ... but nothing inside an excluded folder comes back
        {{"build/", "!build/keep.txt"}, "build/keep.txt", false, "build/"},
        {{"build/", "!build/"}, "build/x", false, ""},
        {{"build", "!build/sub/", "!build/sub/x"}, "build/sub/x", false, "build"},
        // everything but foo/bar, as git's manual writes it
        {{"/*", "!/foo", "/foo/*", "!/foo/bar"}, "foo/bar/x.html", false, ""},
        {{"/*", "!/foo", "/foo/*", "!/foo/bar"}, "foo/baz", true, "/foo/*"},
        {{"/*", "!/foo", "/foo/*", "!/foo/bar"}, "other.html", false, "/*"},
        // lines that match nothing: blank, comments, empty once their marks are taken off
        {{"", "   ", "# a comment"}, "a", false, ""},
        {{"/"}, "a", true, ""},
        {{"!"}, "a", false, ""},
        {{"!/"}, "a", true, ""},
        {{}, ".git", true, ""},
        // a long name against many stars ends, unmatched
        {{"*a*a*a*a*a*a*a*a*a*a*b"}, longName, false, ""},
        {{"**/*a*a*a*a*a*a*a*b"}, "x/y/" + longName, false, ""},
    };
    for (const TCase& c : cases) {
        std::string lines;
        for (const std::string& line : c.Lines) lines += "[" + line + "] ";
        SCOPED_TRACE(lines + (c.Folder ? "folder " : "file ") + c.Path.substr(0, 60));
        const TPathPatterns patterns(c.Lines);
        const TPathPattern* decided = patterns.Which(c.Path, c.Folder);
        EXPECT_EQ(decided ? decided->Text : std::string(), c.DecidedBy);
        EXPECT_EQ(patterns.Matches(c.Path, c.Folder), !c.DecidedBy.empty());
    }
}

TEST(PathPatterns, ALineEndingInALoneBackslashIsRefusedAndMatchesNothing) {
    struct TLine {
        std::string Line;
        bool Accepted;
    };
    const std::vector<TLine> lines = {
        {"foo\\", false}, {"\\", false}, {"foo\\\\", true}, {"foo\\ ", true}, {"# comment\\", true}, {"", true},
    };
    for (const TLine& line : lines) {
        SCOPED_TRACE(line.Line);
        TPathPatterns patterns;
        EXPECT_EQ(patterns.Add(line.Line), line.Accepted);
    }
    TPathPatterns patterns;
    patterns.Add("foo\\");
    EXPECT_TRUE(patterns.Empty());
    EXPECT_FALSE(patterns.Matches("foo\\", false));
    EXPECT_FALSE(patterns.Matches("foo", false));
    patterns.Add("foo\\\\");
    EXPECT_TRUE(patterns.Matches("foo\\", false));
}

// A file's content: LF or CR LF lines, a byte-order mark before the first, each line's source
// kept for messages.
TEST(PathPatterns, AFilesLinesAreReadWithTheirSource) {
    TPathPatterns patterns({"*.log"}, "");
    patterns.AddText("\xEF\xBB\xBF*.tmp\r\n# drafts\r\n!keep.log\nrascunhos/\n\n/fim", ".morvaignore");
    struct TExpected {
        std::string Path;
        bool Folder;
        std::string Text;
        std::string Source;
    };
    const std::vector<TExpected> expected = {
        {"a.tmp", false, "*.tmp", ".morvaignore"},
        {"x.log", false, "*.log", ""},
        {"keep.log", false, "", ""},
        {"site/rascunhos", true, "rascunhos/", ".morvaignore"},
        {"site/rascunhos/a.html", false, "rascunhos/", ".morvaignore"},
        {"fim", false, "/fim", ".morvaignore"},
        {"a/fim", false, "", ""},
        {"# drafts", false, "", ""},
    };
    for (const TExpected& e : expected) {
        SCOPED_TRACE(e.Path);
        const TPathPattern* decided = patterns.Which(e.Path, e.Folder);
        EXPECT_EQ(decided ? decided->Text : std::string(), e.Text);
        EXPECT_EQ(decided ? decided->Source : std::string(), e.Source);
    }
}

// A job's exclusions: the configuration's, then the folder's .morvaignore, then that file
// itself, which no line of it can take back. One that is there but is no file to read stops
// the job rather than send what it would keep back.
TEST(PublishExclusionsFile, IsReadAfterTheConfigurationsAndNeverSentItself) {
    namespace fs = std::filesystem;
    TTempFolder root;
    const std::vector<std::string> configured = {"*.log"};
    struct TExpected {
        std::string Path;
        bool Excluded;
    };
    const std::vector<TExpected> withoutFile = {{"a.log", true}, {"a.tmp", false}, {".morvaignore", true}};
    TPathPatterns patterns = LoadPublishExclusions(root.Path(), configured);
    for (const TExpected& e : withoutFile) EXPECT_EQ(patterns.Matches(e.Path, false), e.Excluded) << e.Path;

    WriteFile(fs::path(root.Path()) / ".morvaignore", "*.tmp\n!importante.log\n!.morvaignore\n");
    const std::vector<TExpected> withFile = {
        {"a.log", true}, {"importante.log", false}, {"a.tmp", true}, {".morvaignore", true}, {"sub/.morvaignore", false}};
    patterns = LoadPublishExclusions(root.Path(), configured);
    for (const TExpected& e : withFile) EXPECT_EQ(patterns.Matches(e.Path, false), e.Excluded) << e.Path;

    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a folder");
        TTempFolder other;
        const fs::path file = fs::path(other.Path()) / ".morvaignore";
        if (pipe)
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            fs::create_directory(file);
        try {
            LoadPublishExclusions(other.Path(), configured);
            ADD_FAILURE() << "no error";
        } catch (const EPublishError& error) {
            EXPECT_EQ(std::string(error.what()), "Não foi possível ler a lista de exclusões \"" + file.string() +
                                                     "\"; nada foi enviado nem apagado.");
        }
    }
}

}  // namespace
}  // namespace morva::test

// Paths named by patterns in the syntax of .gitignore files, the one users already know for
// leaving files out of what they publish. A pattern is matched against a path from a root
// folder ('/'-separated, no leading '/': "css/site.css"):
//   *  ?  [a-z] [!0-9] [^x] [[:digit:]]   as in file names; none of them matches a '/'
//   **/x  x/**  a/**/b                     any number of folders (also none): at the start,
//                                          everything inside at the end, between two names
//   \x                                     x itself ("\#", "\!", "\*", "\ " a trailing space)
//   /x      anchored at the root; so is a pattern with a '/' in the middle ("doc/x")
//   x       without a '/' inside, the name at any depth ("*.log", ".git")
//   x/      folders only ("cache/" names no file "cache")
//   !x      taken back: x is not matched after all, unless a folder above it is, as git
//           cannot re-include a file inside an excluded folder
//   # ...   a comment; blank lines are nothing, trailing spaces are trimmed
// The last pattern that matches a path decides for it; a path inside a matched folder is
// matched whatever comes after. A line that is empty once trimmed (also "/" or "!") matches
// nothing, and so does a line that ends in a lone backslash.
#pragma once

#include <string>
#include <vector>

namespace morva {

struct TPathPattern {
    std::string Text;    // the line as written, trailing spaces trimmed
    std::string Source;  // where it was read ("exclude", ".morvaignore"), for messages
    // The pattern proper: without "!", the anchoring "/" and the trailing "/".
    std::string Glob;
    bool Negated = false;
    bool FoldersOnly = false;
    bool Anchored = false;
};

class TPathPatterns {
public:
    TPathPatterns() = default;
    // Each of ALines as a line of a .gitignore file.
    explicit TPathPatterns(const std::vector<std::string>& ALines, const std::string& ASource = std::string());

    // Adds one line. False for a line that is no pattern (one that ends in a lone
    // backslash), which is then left out; true for a pattern, a comment or a blank line.
    bool Add(const std::string& ALine, const std::string& ASource = std::string());
    // Adds each line of a file's content (LF or CR LF; a UTF-8 byte-order mark is skipped).
    void AddText(const std::string& AText, const std::string& ASource = std::string());
    bool Empty() const { return FPatterns.empty(); }
    const std::vector<TPathPattern>& Patterns() const { return FPatterns; }

    // Whether APath (AIsFolder: a folder) is matched, itself or through a folder above it.
    bool Matches(const std::string& APath, bool AIsFolder) const { return Which(APath, AIsFolder) != nullptr; }
    // The pattern that makes APath matched (the one that matched it, or the folder above it
    // that holds it); none when it is not matched.
    const TPathPattern* Which(const std::string& APath, bool AIsFolder) const;

private:
    // The last pattern that matches APath itself, a taken-back one included.
    const TPathPattern* Last(const std::string& APath, bool AIsFolder) const;

    std::vector<TPathPattern> FPatterns;
};

// Whether AText matches the glob AGlob as the patterns above read it, '/' matched only by
// itself and by "**" between slashes.
bool PathGlobMatches(const std::string& AGlob, const std::string& AText);

}  // namespace morva

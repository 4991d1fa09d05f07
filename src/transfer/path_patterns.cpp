#include "transfer/path_patterns.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace morva {

namespace {

enum TGlobResult {
    grMatch,
    grNoMatch,
    // The text ran out: no later start of a "*" can match either.
    grAbortAll,
    // A "*" reached a '/': only an enclosing "**" may go on past it.
    grAbortToGlobstar,
};

bool ClassMatches(std::string_view AName, unsigned char AChar) {
    static const struct {
        const char* Name;
        int (*Test)(int);
    } classes[] = {
        {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
        {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
        {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
    };
    for (const auto& each : classes)
        if (AName == each.Name) return each.Test(AChar) != 0;
    return false;
}

// A bracket expression at AGlob[AAt] ('[') against AChar. ANext gets the position after its
// ']'; false when it is not closed (it then matches nothing, as git reads it).
bool BracketMatches(std::string_view AGlob, std::size_t AAt, unsigned char AChar, std::size_t& ANext, bool& AMatched) {
    std::size_t at = AAt + 1;
    const bool negated = at < AGlob.size() && (AGlob[at] == '!' || AGlob[at] == '^');
    if (negated) ++at;
    bool matched = false;
    bool first = true;
    while (at < AGlob.size() && (first || AGlob[at] != ']')) {
        first = false;
        unsigned char low = static_cast<unsigned char>(AGlob[at]);
        if (low == '[' && at + 1 < AGlob.size() && AGlob[at + 1] == ':') {
            const std::size_t end = AGlob.find(":]", at + 2);
            if (end == std::string_view::npos) return false;
            matched = ClassMatches(AGlob.substr(at + 2, end - at - 2), AChar) || matched;
            at = end + 2;
            continue;
        }
        if (low == '\\') {
            if (++at >= AGlob.size()) return false;
            low = static_cast<unsigned char>(AGlob[at]);
        }
        ++at;
        unsigned char high = low;
        if (at + 1 < AGlob.size() && AGlob[at] == '-' && AGlob[at + 1] != ']') {
            at += 1;
            if (AGlob[at] == '\\' && ++at >= AGlob.size()) return false;
            high = static_cast<unsigned char>(AGlob[at]);
            ++at;
        }
        if (AChar >= low && AChar <= high) matched = true;
    }
    if (at >= AGlob.size()) return false;
    ANext = at + 1;
    AMatched = matched != negated;
    return true;
}

// Matching with backtracking on the stars, cut short as soon as no later choice can help, so
// that a long name from a server against a pattern full of stars takes polynomial time.
TGlobResult Glob(std::string_view AGlob, std::size_t AG, std::string_view AText, std::size_t AT) {
    for (; AG < AGlob.size(); ++AG, ++AT) {
        const char g = AGlob[AG];
        if (AT >= AText.size() && g != '*') return grAbortAll;
        switch (g) {
            case '\\':
                // a lone backslash at the end is refused when the pattern is read
                if (++AG >= AGlob.size() || AText[AT] != AGlob[AG]) return grNoMatch;
                break;
            case '?':
                if (AText[AT] == '/') return grNoMatch;
                break;
            case '[': {
                if (AText[AT] == '/') return grNoMatch;
                std::size_t next = 0;
                bool matched = false;
                if (!BracketMatches(AGlob, AG, static_cast<unsigned char>(AText[AT]), next, matched)) return grAbortAll;
                if (!matched) return grNoMatch;
                AG = next - 1;
                break;
            }
            case '*': {
                const std::size_t stars = AG;
                while (AG + 1 < AGlob.size() && AGlob[AG + 1] == '*') ++AG;
                // "**" stands for folders only between slashes (or the pattern's ends);
                // elsewhere it is one "*".
                const bool globstar = AG > stars && (stars == 0 || AGlob[stars - 1] == '/') &&
                                      (AG + 1 == AGlob.size() || AGlob[AG + 1] == '/');
                ++AG;
                if (AG == AGlob.size()) {
                    if (!globstar && AText.find('/', AT) != std::string_view::npos) return grAbortToGlobstar;
                    return grMatch;
                }
                // "**/": no folder at all
                if (globstar && Glob(AGlob, AG + 1, AText, AT) == grMatch) return grMatch;
                for (; AT < AText.size(); ++AT) {
                    if (!globstar && AText[AT] == '/') return grAbortToGlobstar;
                    const TGlobResult rest = Glob(AGlob, AG, AText, AT);
                    if (rest != grNoMatch && (!globstar || rest != grAbortToGlobstar)) return rest;
                }
                return grAbortAll;
            }
            default:
                if (AText[AT] != g) return grNoMatch;
        }
    }
    return AT == AText.size() ? grMatch : grNoMatch;
}

// The line without its trailing spaces, except those escaped by a backslash.
std::string TrimTrailingSpaces(const std::string& ALine) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < ALine.size(); ++at) {
        if (ALine[at] == '\\' && at + 1 < ALine.size()) {
            ++at;
            end = at + 1;
        } else if (ALine[at] != ' ') {
            end = at + 1;
        }
    }
    return ALine.substr(0, end);
}

// Whether AText ends in a backslash that escapes nothing.
bool EndsInLoneBackslash(const std::string& AText) {
    std::size_t backslashes = 0;
    for (auto at = AText.rbegin(); at != AText.rend() && *at == '\\'; ++at) ++backslashes;
    return backslashes % 2 == 1;
}

}  // namespace

bool PathGlobMatches(const std::string& AGlob, const std::string& AText) { return Glob(AGlob, 0, AText, 0) == grMatch; }

TPathPatterns::TPathPatterns(const std::vector<std::string>& ALines, const std::string& ASource) {
    for (const std::string& line : ALines) Add(line, ASource);
}

bool TPathPatterns::Add(const std::string& ALine, const std::string& ASource) {
    TPathPattern pattern;
    pattern.Text = TrimTrailingSpaces(ALine);
    pattern.Source = ASource;
    std::string glob = pattern.Text;
    if (glob.empty() || glob.front() == '#') return true;
    if (EndsInLoneBackslash(glob)) return false;
    if (glob.front() == '!') {
        pattern.Negated = true;
        glob.erase(0, 1);
    }
    if (!glob.empty() && glob.back() == '/' && !EndsInLoneBackslash(glob.substr(0, glob.size() - 1))) {
        pattern.FoldersOnly = true;
        glob.pop_back();
    }
    pattern.Anchored = glob.find('/') != std::string::npos;
    if (!glob.empty() && glob.front() == '/') glob.erase(0, 1);
    // "", "/", "!": nothing to match, so nothing is matched
    if (glob.empty()) return true;
    pattern.Glob = std::move(glob);
    FPatterns.push_back(std::move(pattern));
    return true;
}

void TPathPatterns::AddText(const std::string& AText, const std::string& ASource) {
    std::string_view text = AText;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Add(line, ASource);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

const TPathPattern* TPathPatterns::Last(const std::string& APath, bool AIsFolder) const {
    const std::size_t slash = APath.rfind('/');
    const std::string name = slash == std::string::npos ? APath : APath.substr(slash + 1);
    for (auto pattern = FPatterns.rbegin(); pattern != FPatterns.rend(); ++pattern) {
        if (pattern->FoldersOnly && !AIsFolder) continue;
        if (PathGlobMatches(pattern->Glob, pattern->Anchored ? APath : name)) return &*pattern;
    }
    return nullptr;
}

const TPathPattern* TPathPatterns::Which(const std::string& APath, bool AIsFolder) const {
    if (FPatterns.empty() || APath.empty()) return nullptr;
    // The folders above it first, from the root down: a matched one holds the path whatever
    // a later pattern says of the path itself.
    for (std::size_t slash = APath.find('/'); slash != std::string::npos; slash = APath.find('/', slash + 1)) {
        const TPathPattern* folder = Last(APath.substr(0, slash), true);
        if (folder && !folder->Negated) return folder;
    }
    const TPathPattern* last = Last(APath, AIsFolder);
    return last && !last->Negated ? last : nullptr;
}

}  // namespace morva

/*
 * Turns raw FTP directory-listing lines into items: ParseList takes LIST text, ParseMlsd the
 * fact-based MLSD form. A line parser checks a line and fills the item handed to it, and its
 * TLineResult tells the loop whether to append the item, drop the line, keep the item as the
 * listed or parent folder, or go on. ParseList tries Unix, then DOS, then VMS, with a fresh item
 * for each, since a failed attempt may leave fields set. What no format reads goes through Unknown
 * to the event or to the skipped lines. Both entry points first clear the results of the previous
 * parse, which the parser object holds.
 */
#include "ftp/listing.h"

#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace morva {

namespace {

// What a line gave: an item, nothing to list (a heading, "total", "." or ".."), the listed
// folder itself or its parent (MLSD's cdir and pdir), or it is not in the format.
enum TLineResult { lrItem, lrIgnored, lrListedFolder, lrParentFolder, lrNotThisFormat };

// A half-open range of offsets into the line. Offsets are kept rather than text because the place
// where a file name begins is worked out from the end of the token before it.
struct TToken {
    std::size_t Start;
    std::size_t End;
};

std::vector<TToken> Tokens(std::string_view AText) {
    std::vector<TToken> tokens;
    std::size_t at = 0;
    while (at < AText.size()) {
        while (at < AText.size() && (AText[at] == ' ' || AText[at] == '\t')) ++at;
        // Blanks at the end of the line would otherwise add an empty token and upset the token
        // counts the parsers test.
        if (at == AText.size()) break;
        const std::size_t start = at;
        while (at < AText.size() && AText[at] != ' ' && AText[at] != '\t') ++at;
        tokens.push_back({start, at});
    }
    return tokens;
}

bool IsDigits(std::string_view AText) {
    if (AText.empty()) return false;
    for (const char c : AText)
        if (c < '0' || c > '9') return false;
    return true;
}

// The digits test comes first because from_chars would also take a minus sign. A number too large
// for 64 bits returns false.
bool ToInt64(std::string_view AText, std::int64_t& VValue) {
    if (!IsDigits(AText)) return false;
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), VValue);
    return error == std::errc() && end == AText.data() + AText.size();
}

// VValue is untouched when the digit count or a character is wrong. The sum has no overflow check,
// so AMaxDigits must stay small enough for an int; the callers here pass at most 5.
bool ToInt(std::string_view AText, int& VValue, std::size_t AMinDigits, std::size_t AMaxDigits) {
    if (AText.size() < AMinDigits || AText.size() > AMaxDigits || !IsDigits(AText)) return false;
    VValue = 0;
    for (const char c : AText) VValue = VValue * 10 + (c - '0');
    return true;
}

// Changes ASCII letters only, so the result doesn't depend on the locale and bytes of UTF-8 names
// pass unchanged.
std::string LowerCase(std::string_view AText) {
    std::string result(AText);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// 1 to 12 for an English month abbreviation in any letter case, else 0.
int MonthOf(std::string_view AText) {
    static constexpr std::array<std::string_view, 12> names = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (AText.size() != 3) return 0;
    const std::string upper = UpperCase(AText);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == upper) return static_cast<int>(i) + 1;
    return 0;
}

// The one place where ranges are checked: the parsers pass on numbers of the right length, and a
// Feb 30, a month 13 or an hour 24 comes back as nullopt.
std::optional<TIdFtpTime> MakeTime(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0) {
    const std::chrono::year_month_day date{std::chrono::year(AYear), std::chrono::month(static_cast<unsigned>(AMonth)),
                                           std::chrono::day(static_cast<unsigned>(ADay))};
    if (!date.ok() || AHour < 0 || AHour > 23 || AMinute < 0 || AMinute > 59 || ASecond < 0 || ASecond > 59)
        return std::nullopt;
    return TIdFtpTime{AYear, AMonth, ADay, AHour, AMinute, ASecond, 0};
}

// "Mon DD HH:MM" has no year: the latest year in which the time is at most a day after
// ANow (the server's clock may run ahead of ours by up to a day's worth of time zones).
std::optional<TIdFtpTime> PlaceInYear(int AMonth, int ADay, int AHour, int AMinute, const TIdFtpTime& ANow) {
    const std::int64_t limit = ANow.UnixMs() + 24 * 3600 * 1000;
    // With ANow at 31 Dec 2024 20:00, "Jan 1 03:00" is 7 hours ahead and is placed in 2025; with
    // ANow at 10 Mar 2025, "Dec 24 10:00" is too far ahead in 2026 and 2025 and becomes 2024. Feb
    // 29 gives no time in a common year, so the loop just moves on to an earlier one.
    for (int year = ANow.Year + 1; year >= ANow.Year - 8; --year) {  // 8: from one Feb 29 to the next
        const auto time = MakeTime(year, AMonth, ADay, AHour, AMinute);
        if (time && time->UnixMs() <= limit) return time;
    }
    return std::nullopt;
}

// Takes "9:05" and "09:05" but not "09:05:30", whose part after the first colon is too long. The
// ranges are left to MakeTime.
bool ToClock(std::string_view AText, int& VHour, int& VMinute) {
    const std::size_t colon = AText.find(':');
    return colon != std::string_view::npos && ToInt(AText.substr(0, colon), VHour, 1, 2) &&
           ToInt(AText.substr(colon + 1), VMinute, 2, 2);
}

// --- Unix "ls -l" ---

bool IsUnixMode(std::string_view AText) {
    // A type letter and nine permission letters, with an optional eleventh character that marks
    // extra attributes.
    if (AText.size() < 10 || AText.size() > 11) return false;
    if (std::string_view("-dlcbpsD").find(AText[0]) == std::string_view::npos) return false;
    for (std::size_t i = 1; i < 10; ++i)
        if (std::string_view("rwxsStTlL-").find(AText[i]) == std::string_view::npos) return false;
    return AText.size() == 10 || std::string_view("+@.").find(AText[10]) != std::string_view::npos;
}

// Finds the date by its month name instead of counting columns, so a listing with no group column
// is read too. In "-rw-r--r-- 1 bob staff 1024 Mar 5 10:30 a b.txt" the month is token 5, the size
// token 4, and the name "a b.txt" is all that follows the time.
TLineResult ParseUnix(const std::string& ALine, const TIdFtpTime& ANow, TIdFtpListItem& VItem) {
    const std::string_view line(ALine);
    const auto tokens = Tokens(line);
    auto text = [&](std::size_t AIndex) {
        return line.substr(tokens[AIndex].Start, tokens[AIndex].End - tokens[AIndex].Start);
    };
    if (tokens.size() == 2 && text(0) == "total" && IsDigits(text(1))) return lrIgnored;
    if (tokens.size() < 6 || !IsUnixMode(text(0))) return lrNotThisFormat;
    // The date: month, day, then a time or a year; the size (or a device's numbers) before it.
    for (std::size_t i = 3; i + 2 < tokens.size(); ++i) {
        const int month = MonthOf(text(i));
        int day = 0;
        // A mismatch moves on to the next token instead of refusing the line, as an owner or group
        // may be called "may". In "bob may 12 May 5 2020" the first "may" is passed over because
        // "bob" before it is no size.
        if (month == 0 || !ToInt(text(i + 1), day, 1, 2)) continue;
        const std::string_view size = text(i - 1);
        // Device numbers stand where the size would be, as one token "8,0" or as two, "8," and
        // "0". Such an entry gets no Size.
        const bool device = size.find(',') != std::string_view::npos || text(i - 2).ends_with(',');
        std::int64_t bytes = 0;
        if (!device && !ToInt64(size, bytes)) continue;
        int year = 0;
        int hour = 0;
        int minute = 0;
        std::optional<TIdFtpTime> time;
        if (ToInt(text(i + 2), year, 4, 4)) {
            time = MakeTime(year, month, day);
            VItem.Precision = lpDay;
        } else if (ToClock(text(i + 2), hour, minute)) {
            time = PlaceInYear(month, day, hour, minute, ANow);
            VItem.Precision = lpMinute;
        } else {
            continue;
        }
        // The name follows the date after one space; more spaces belong to the name.
        const std::size_t nameStart = tokens[i + 2].End + 1;
        // An impossible date or an empty name refuses the whole line, though the month was found.
        if (!time || nameStart >= line.size()) return lrNotThisFormat;
        std::string name(line.substr(nameStart));
        VItem.ModTime = time;
        VItem.ModTimeUtc = false;
        VItem.Permissions = std::string(text(0).substr(1, 9));
        if (!device) VItem.Size = bytes;
        switch (line[0]) {
            case '-': VItem.Kind = lkFile; break;
            case 'd': VItem.Kind = lkFolder; break;
            case 'l': {
                VItem.Kind = lkLink;
                const std::size_t arrow = name.find(" -> ");
                // "current -> releases/5" gives the Name "current" and the LinkTarget
                // "releases/5". Without an arrow the target stays empty.
                if (arrow != std::string::npos) {
                    VItem.LinkTarget = name.substr(arrow + 4);
                    name.erase(arrow);
                }
                break;
            }
            default: VItem.Kind = lkOther;
        }
        if (name == "." || name == "..") return lrIgnored;
        VItem.Name = std::move(name);
        VItem.Format = lfUnix;
        return lrItem;
    }
    return lrNotThisFormat;
}

// --- DOS / IIS: "MM-DD-YY  HH:MMPM  <DIR>|size  name" ---

TLineResult ParseDos(const std::string& ALine, TIdFtpListItem& VItem) {
    const std::string_view line(ALine);
    const auto tokens = Tokens(line);
    if (tokens.size() < 4) return lrNotThisFormat;
    auto text = [&](std::size_t AIndex) {
        return line.substr(tokens[AIndex].Start, tokens[AIndex].End - tokens[AIndex].Start);
    };
    const std::string_view date = text(0);
    int month = 0;
    int day = 0;
    int year = 0;
    // The length test must come first, as it makes date[2] and date[5] readable. A length of 8
    // means a two-digit year and 10 a four-digit one; 9 would be a three-digit year and is
    // refused.
    if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !ToInt(date.substr(0, 2), month, 2, 2) ||
        !ToInt(date.substr(3, 2), day, 2, 2) || !ToInt(date.substr(6), year, 2, 4) || date.size() == 9)
        return lrNotThisFormat;
    // Two-digit years run from 1970 to 2069: 69 becomes 2069, 70 becomes 1970.
    if (date.size() == 8) year += year < 70 ? 2000 : 1900;
    std::string_view clock = text(1);
    int hour = 0;
    int minute = 0;
    const std::string suffix = clock.size() > 2 ? UpperCase(clock.substr(clock.size() - 2)) : std::string();
    const bool twelveHour = suffix == "AM" || suffix == "PM";
    if (twelveHour) clock.remove_suffix(2);
    if (!ToClock(clock, hour, minute)) return lrNotThisFormat;
    if (twelveHour) {
        if (hour < 1 || hour > 12) return lrNotThisFormat;
        // The remainder turns 12 into 0 before the afternoon's 12 is added: 12:05AM is hour 0,
        // 12:05PM hour 12 and 01:30PM hour 13.
        hour = hour % 12 + (suffix == "PM" ? 12 : 0);
    }
    const auto time = MakeTime(year, month, day, hour, minute);
    if (!time) return lrNotThisFormat;
    const std::string_view kind = text(2);
    std::size_t nameStart = tokens[2].End;
    if (UpperCase(kind) == "<DIR>") {
        // IIS pads "<DIR>" with ten spaces, so that names line up with those of files; a
        // name's own leading spaces come after them.
        std::size_t spaces = 0;
        while (nameStart + spaces < line.size() && line[nameStart + spaces] == ' ') ++spaces;
        // With twelve spaces the name keeps two of them; with fewer than ten, all are taken as
        // padding.
        nameStart += spaces >= 10 ? 10 : spaces;
        VItem.Kind = lkFolder;
    } else {
        std::int64_t bytes = 0;
        if (!ToInt64(kind, bytes)) return lrNotThisFormat;
        VItem.Size = bytes;
        VItem.Kind = lkFile;
        // Just one space parts the size from the name, so further ones stay in the name.
        ++nameStart;
    }
    if (nameStart >= line.size()) return lrNotThisFormat;
    VItem.Name = std::string(line.substr(nameStart));
    VItem.ModTime = time;
    VItem.Precision = lpMinute;
    VItem.ModTimeUtc = false;
    VItem.Format = lfDos;
    if (VItem.Name == "." || VItem.Name == "..") return lrIgnored;
    return lrItem;
}

// --- VAX/VMS: "NAME.EXT;3  size/blocks  DD-MON-YYYY HH:MM[:SS]  [owner]  (protection)" ---

// The name without its version, and the version; false when AText is no "name;version".
bool SplitVmsName(std::string_view AText, std::string& VName, int& VVersion) {
    // Splits at the last semicolon: "A.TXT;3" gives "A.TXT" and 3. A name without a numeric
    // version fails, which is what keeps ordinary text from being read as a VMS entry.
    const std::size_t semicolon = AText.rfind(';');
    if (semicolon == std::string_view::npos || semicolon == 0 || !ToInt(AText.substr(semicolon + 1), VVersion, 1, 5))
        return false;
    VName = std::string(AText.substr(0, semicolon));
    return true;
}

bool IsVmsHeading(std::string_view ALine) {
    const std::string line = Trim(ALine);
    return (line.starts_with("Directory ") && line.ends_with("]")) || line.starts_with("Total of ") ||
           line.starts_with("Grand total of ");
}

// Returns the version apart from the item, because ParseList needs it to choose between versions
// of one name.
TLineResult ParseVms(const std::string& ALine, TIdFtpListItem& VItem, int& VVersion) {
    const std::string_view line(ALine);
    if (IsVmsHeading(line)) return lrIgnored;
    const auto tokens = Tokens(line);
    if (tokens.size() < 4) return lrNotThisFormat;
    auto text = [&](std::size_t AIndex) {
        return line.substr(tokens[AIndex].Start, tokens[AIndex].End - tokens[AIndex].Start);
    };
    std::string name;
    if (!SplitVmsName(text(0), name, VVersion)) return lrNotThisFormat;
    // Size: "used/allocated" blocks of 512 bytes, or "bytes/blocks" where the first number
    // is larger than the second (used blocks never exceed the allocated ones).
    const std::string_view size = text(1);
    const std::size_t slash = size.find('/');
    std::int64_t first = 0;
    std::int64_t blocks = 0;
    // Without a slash, substr up to npos takes the whole text, so a lone number is read as the
    // used blocks.
    if (!ToInt64(size.substr(0, slash), first) ||
        (slash != std::string_view::npos && !ToInt64(size.substr(slash + 1), blocks)))
        return lrNotThisFormat;
    // "2100/6" is 2100 bytes, while "5/8" is 5 blocks, listed as 2560 bytes. An equal pair such as
    // "3/3" counts as blocks.
    const bool bytes = slash != std::string_view::npos && first > blocks;
    // Date and time.
    const std::string_view date = text(2);
    const std::size_t dash1 = date.find('-');
    const std::size_t dash2 = date.rfind('-');
    int day = 0;
    int year = 0;
    int month = 0;
    // Dashes four apart leave exactly three letters for the month. The month is assigned inside
    // the condition, after the test that makes its substr valid.
    if (dash1 == std::string_view::npos || dash2 != dash1 + 4 || !ToInt(date.substr(0, dash1), day, 1, 2) ||
        (month = MonthOf(date.substr(dash1 + 1, 3))) == 0 || !ToInt(date.substr(dash2 + 1), year, 4, 4))
        return lrNotThisFormat;
    std::string_view clock = text(3);
    // Drops hundredths of a second: "14:20:33.15" is read as 14:20:33.
    if (const std::size_t dot = clock.find('.'); dot != std::string_view::npos) clock = clock.substr(0, dot);
    int hour = 0;
    int minute = 0;
    int second = 0;
    // With no colon at all, npos + 1 wraps to 0 and the second search finds nothing either;
    // ToClock then refuses the text.
    const std::size_t colon2 = clock.find(':', clock.find(':') + 1);
    const bool seconds = colon2 != std::string_view::npos;
    if (!ToClock(clock.substr(0, colon2), hour, minute) || (seconds && !ToInt(clock.substr(colon2 + 1), second, 2, 2)))
        return lrNotThisFormat;
    const auto time = MakeTime(year, month, day, hour, minute, second);
    if (!time) return lrNotThisFormat;
    // Then an owner in brackets and a protection in parentheses, either of them left out.
    std::string rest = tokens.size() > 4 ? Trim(line.substr(tokens[4].Start)) : std::string();
    // Searches for the closing bracket instead of using tokens, since an owner may contain a
    // space, as in "[STAFF, BOB]".
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return lrNotThisFormat;
        rest = Trim(rest.substr(close + 1));
    }
    if (!rest.empty() && !(rest.starts_with('(') && rest.ends_with(')'))) return lrNotThisFormat;
    VItem.Permissions = rest;
    // VMS keeps a directory as a file of type DIR, so "DOCS.DIR;1" is listed as the folder "DOCS",
    // without a size. A bare ".DIR" stays a file, as its name would become empty.
    if (name.size() > 4 && UpperCase(name.substr(name.size() - 4)) == ".DIR") {
        name.erase(name.size() - 4);
        VItem.Kind = lkFolder;
    } else {
        VItem.Kind = lkFile;
        VItem.Size = bytes ? first : first * 512;
        // Zero blocks can only be zero bytes, so that size is exact even when counted in blocks.
        VItem.SizeExact = bytes || first == 0;
    }
    VItem.Name = std::move(name);
    VItem.ModTime = time;
    VItem.Precision = seconds ? lpSecond : lpMinute;
    VItem.ModTimeUtc = false;
    VItem.Format = lfVms;
    return lrItem;
}

// --- MLSD: "fact=value;fact=value; name" ---

TLineResult ParseMlsdLine(const std::string& ALine, TIdFtpListItem& VItem) {
    // The first space ends the facts, and later spaces belong to the name. A line that begins with
    // a space has no facts and still gives an item, of kind lkOther.
    const std::size_t space = ALine.find(' ');
    if (space == std::string::npos || space + 1 == ALine.size()) return lrNotThisFormat;
    const std::string_view facts = std::string_view(ALine).substr(0, space);
    VItem.Kind = lkOther;  // a server that names no type says nothing of what the entry is
    VItem.Format = lfMlsd;
    TLineResult result = lrItem;
    std::string_view mode;  // UNIX.mode, in octal
    std::size_t at = 0;
    while (at < facts.size()) {
        std::size_t end = facts.find(';', at);
        if (end == std::string_view::npos) end = facts.size();
        const std::string_view fact = facts.substr(at, end - at);
        at = end + 1;
        if (fact.empty()) continue;
        const std::size_t equals = fact.find('=');
        // A piece without "name=" refuses the line, so that stray server text isn't listed as an
        // entry.
        if (equals == std::string_view::npos || equals == 0) return lrNotThisFormat;
        const std::string name = LowerCase(fact.substr(0, equals));
        const std::string_view value = fact.substr(equals + 1);
        if (name == "type") {
            const std::string type = LowerCase(value);
            result = type == "cdir" ? lrListedFolder : type == "pdir" ? lrParentFolder : lrItem;
            if (type == "file") {
                VItem.Kind = lkFile;
            } else if (type == "dir" || result != lrItem) {
                VItem.Kind = lkFolder;
            } else if (type.starts_with("os.unix=slink") || type.starts_with("os.unix=symlink")) {
                VItem.Kind = lkLink;
                // Cut from value, not from the lower-cased type, to keep the letter case of the
                // target: "OS.unix=slink:/Data/X" gives "/Data/X".
                const std::size_t colon = value.find(':');
                if (colon != std::string_view::npos) VItem.LinkTarget = std::string(value.substr(colon + 1));
            } else {
                VItem.Kind = lkOther;
            }
        } else if (name == "size") {
            std::int64_t size = 0;
            // An unreadable size only leaves Size empty; the entry is still listed.
            if (ToInt64(value, size)) VItem.Size = size;
        } else if (name == "modify") {
            VItem.ModTime = TIdFtpTime::FromText(std::string(value));
            if (VItem.ModTime) {
                VItem.Precision = value.find('.') != std::string_view::npos ? lpMillisecond : lpSecond;
                VItem.ModTimeUtc = true;
            }
        } else if (name == "perm") {
            VItem.Permissions = std::string(value);
        } else if (name == "unix.mode") {
            mode = value;
        } else if (name == "unique") {
            VItem.Unique = std::string(value);
        }
    }
    // Without the perm fact, the Unix mode as "ls -l" writes it.
    if (VItem.Permissions.empty() && !mode.empty() && mode.size() <= 4 &&
        mode.find_first_not_of("01234567") == std::string_view::npos) {
        // Done after the loop because perm may follow unix.mode. At most four octal digits remain
        // here, so stoul can't throw. "0644" becomes "rw-r--r--"; the leading digit of a
        // four-digit mode isn't shown, so "4755" gives "rwxr-xr-x".
        const unsigned bits = static_cast<unsigned>(std::stoul(std::string(mode), nullptr, 8));
        for (int shift = 6; shift >= 0; shift -= 3)
            for (const auto& [bit, letter] : {std::pair{4u, 'r'}, std::pair{2u, 'w'}, std::pair{1u, 'x'}})
                VItem.Permissions += (bits >> shift) & bit ? letter : '-';
    }
    VItem.Name = ALine.substr(space + 1);
    // Applies to ordinary entries only: a "." sent with type cdir must still reach ListedFolder.
    if (result == lrItem && (VItem.Name == "." || VItem.Name == "..")) return lrIgnored;
    return result;
}

TIdFtpTime SystemNow() {
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return TIdFtpTime::FromUnixMs(now.time_since_epoch().count());
}

}  // namespace

// The event gets an item with default fields and the format lfCustom. If it accepts, the item is
// added at the line's place in the listing; if it declines or isn't set, what it filled in is
// dropped and the line is kept in FSkippedLines.
void TIdFtpListParser::Unknown(const std::string& ALine, std::vector<TIdFtpListItem>& AItems) {
    TIdFtpListItem item;
    item.Format = lfCustom;
    if (OnUnknownLine && OnUnknownLine(this, ALine, item)) {
        AItems.push_back(std::move(item));
    } else {
        FSkippedLines.push_back(ALine);
    }
}

std::vector<TIdFtpListItem> TIdFtpListParser::ParseMlsd(const std::vector<std::string>& ALines) {
    FSkippedLines.clear();
    FListedFolder.reset();
    FParentFolder.reset();
    std::vector<TIdFtpListItem> items;
    for (const std::string& line : ALines) {
        if (Trim(line).empty()) continue;
        TIdFtpListItem item;
        switch (ParseMlsdLine(line, item)) {
            case lrItem: items.push_back(std::move(item)); break;
            case lrIgnored: break;
            case lrListedFolder: FListedFolder = std::move(item); break;
            case lrParentFolder: FParentFolder = std::move(item); break;
            case lrNotThisFormat: Unknown(line, items); break;
        }
    }
    return items;
}

std::vector<TIdFtpListItem> TIdFtpListParser::ParseList(const std::vector<std::string>& ALines) {
    FSkippedLines.clear();
    FListedFolder.reset();
    FParentFolder.reset();
    // Read once, so that all lines of a listing are placed against the same moment.
    const TIdFtpTime now = FCurrentTime ? *FCurrentTime : SystemNow();
    std::vector<TIdFtpListItem> items;
    // VMS lists older versions of a file after the newest; only the newest is an item.
    std::map<std::string, std::pair<std::size_t, int>> vmsVersions;
    for (std::size_t i = 0; i < ALines.size(); ++i) {
        std::string line = ALines[i];
        if (Trim(line).empty()) continue;
        // A VMS name too long for its column stands alone; the rest of the entry follows.
        std::string vmsName;
        int version = 0;
        // Joins two lines only when the first is a lone "name;version" and the next is indented,
        // as in "LONG_NAME.TXT;2" and "   4/8  5-MAR-2024 10:00".
        if (i + 1 < ALines.size() && Tokens(line).size() == 1 && SplitVmsName(Trim(line), vmsName, version) &&
            !ALines[i + 1].empty() && (ALines[i + 1][0] == ' ' || ALines[i + 1][0] == '\t')) {
            TIdFtpListItem probe;
            int probeVersion = 0;
            const std::string joined = Trim(line) + " " + Trim(ALines[i + 1]);
            // The joined text must parse as a whole before the next line is consumed; otherwise
            // both lines are handled separately.
            if (ParseVms(joined, probe, probeVersion) == lrItem) {
                line = joined;
                ++i;
            }
        }
        TIdFtpListItem item;
        TLineResult result = ParseUnix(line, now, item);
        if (result == lrNotThisFormat) result = ParseDos(line, item = TIdFtpListItem());
        if (result == lrNotThisFormat) result = ParseVms(line, item = TIdFtpListItem(), version);
        if (result == lrIgnored) continue;
        if (result == lrNotThisFormat) {
            Unknown(line, items);
            continue;
        }
        if (item.Format == lfVms) {
            const auto found = vmsVersions.find(item.Name);
            if (found != vmsVersions.end()) {
                // When "A.TXT;5" comes after "A.TXT;3", it takes over the earlier item's place, so
                // the order of the list holds. A lower or equal version is dropped without being
                // added to the skipped lines.
                if (found->second.second < version) {
                    items[found->second.first] = std::move(item);
                    found->second.second = version;
                }
                continue;
            }
            // Must run before the push_back below: items.size() is then the index the item will
            // get, and item.Name hasn't been moved away yet.
            vmsVersions[item.Name] = {items.size(), version};
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace morva

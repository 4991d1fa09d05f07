// The directory-listing parser: turns the lines of an MLSD listing or of a LIST listing
// (Unix "ls -l", DOS/IIS and VAX/VMS formats) into listing items. A line that no format
// recognises goes to an event where a caller can parse its own format; otherwise it is
// skipped and kept among the skipped lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"

namespace morva {

enum TIdFtpListKind { lkFile, lkFolder, lkLink, lkOther };

// How exact an item's modification time is: the listing gives none, the day only, hours
// and minutes, seconds, or a fraction of a second.
enum TIdFtpListPrecision { lpNone, lpDay, lpMinute, lpSecond, lpMillisecond };

// The format an item's line was read in.
enum TIdFtpListFormat { lfMlsd, lfUnix, lfDos, lfVms, lfCustom };

struct TIdFtpListItem {
    std::string Name;
    TIdFtpListKind Kind = lkFile;
    // The target of a link, as the listing gives it.
    std::string LinkTarget;
    // Bytes, when the listing gives a size.
    std::optional<std::int64_t> Size;
    // False when the size is the file's count of 512-byte blocks (VMS), so only roughly
    // its size.
    bool SizeExact = true;
    // The modification time; its fields below the precision are 0.
    std::optional<TIdFtpTime> ModTime;
    TIdFtpListPrecision Precision = lpNone;
    // True when ModTime is UTC (MLSD); false when it is the server's local time (LIST).
    bool ModTimeUtc = false;
    // As the listing gives them: MLSD's perm fact, the Unix mode letters, the VMS protection.
    std::string Permissions;
    // MLSD's unique fact.
    std::string Unique;
    TIdFtpListFormat Format = lfUnix;
};

class TIdFtpListParser;

// A line no format recognised: return true after filling VItem to list it, false to skip it.
using TIdFtpUnknownLineEvent =
    std::function<bool(TIdFtpListParser* ASender, const std::string& ALine, TIdFtpListItem& VItem)>;

class TIdFtpListParser {
public:
    // The items of an MLSD listing. The folder itself and its parent (types cdir and pdir)
    // are not items of it; they are kept as ListedFolder and ParentFolder.
    std::vector<TIdFtpListItem> ParseMlsd(const std::vector<std::string>& ALines);
    // The items of a LIST listing, each line in whichever of the Unix, DOS and VMS formats
    // reads it. "." and "..", "total" lines and the VMS heading and summary are not items.
    std::vector<TIdFtpListItem> ParseList(const std::vector<std::string>& ALines);

    // The current time as the server's local time, against which a Unix time without a
    // year is placed: in the latest year in which it is not more than a day ahead. None:
    // the system clock (UTC) at each parse.
    const std::optional<TIdFtpTime>& CurrentTime() const { return FCurrentTime; }
    void SetCurrentTime(const std::optional<TIdFtpTime>& AValue) { FCurrentTime = AValue; }

    // The lines of the last parse that gave no item and were not recognised as headings.
    const std::vector<std::string>& SkippedLines() const { return FSkippedLines; }
    // The cdir and pdir entries of the last MLSD parse, when it had them: their unique facts
    // tell which other names of the server stand for the same folders.
    const std::optional<TIdFtpListItem>& ListedFolder() const { return FListedFolder; }
    const std::optional<TIdFtpListItem>& ParentFolder() const { return FParentFolder; }

    TIdFtpUnknownLineEvent OnUnknownLine;

private:
    std::optional<TIdFtpTime> FCurrentTime;
    std::vector<std::string> FSkippedLines;
    std::optional<TIdFtpListItem> FListedFolder;
    std::optional<TIdFtpListItem> FParentFolder;

    void Unknown(const std::string& ALine, std::vector<TIdFtpListItem>& AItems);
};

}  // namespace morva

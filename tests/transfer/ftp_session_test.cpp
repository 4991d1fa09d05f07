// What an FTP listing's items become for a job: the kind, size, time and its precision, the
// link target and the unique id, from lines of MLSD and of LIST as servers send them.
#include "transfer/ftp_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ftp/listing.h"

namespace morva::test {
namespace {

// Each row's raw line goes through a fresh TIdFtpListParser, by ParseMlsd or ParseList as the
// row's flag says, and the one item that comes back goes through RemoteEntryOf. The result is
// compared field by field with an entry built by hand, so a mismatch can come from the parsing or
// from the conversion.
TEST(FtpSessionEntries, ListingItemsBecomeNeutralEntries) {
    // The whole second the MLSD rows share, in milliseconds: the row ending in ".250" expects this
    // plus 250. The LIST rows build their own times, cut to the day or the minute.
    const std::int64_t march10 = TIdFtpTime{2025, 3, 10, 12, 30, 15, 0}.UnixMs();
    struct Case {
        const char* What;
        bool Mlsd;
        std::string Line;
        TRemoteEntry Expected;
    };
    // A row that leaves out the unique id or the link target still checks that the entry has none,
    // as both default to empty.
    auto entry = [](std::string AName, TRemoteKind AKind, std::optional<std::int64_t> ASize,
                    std::optional<std::int64_t> ATime, TRemoteTimePrecision APrecision, bool AUtc,
                    std::string AUnique = {}, std::string ALink = {}) {
        TRemoteEntry e;
        e.Name = std::move(AName);
        e.Kind = AKind;
        e.Size = ASize;
        e.ModifiedMs = ATime;
        e.Precision = APrecision;
        e.TimeUtc = AUtc;
        e.Unique = std::move(AUnique);
        e.LinkTarget = std::move(ALink);
        return e;
    };
    // An absent size is not a zero one: folders and the MLSD link expect nullopt, the fifo 0. "Mar
    // 10  2025" has no clock time, so it becomes midnight with rtDay; only MLSD times count as
    // UTC.
    const std::vector<Case> cases = {
        {"MLSD file to the millisecond", true, "type=file;size=10;modify=20250310123015.250;unique=801U1; a.txt",
         entry("a.txt", rkFile, 10, march10 + 250, rtMillisecond, true, "801U1")},
        {"MLSD folder", true, "type=dir;modify=20250310123015;unique=802U1; css",
         entry("css", rkFolder, std::nullopt, march10, rtSecond, true, "802U1")},
        {"MLSD link", true, "type=OS.unix=slink:/etc;modify=20250310123015; etc",
         entry("etc", rkLink, std::nullopt, march10, rtSecond, true, {}, "/etc")},
        {"Unix LIST link with its target", false, "lrwxrwxrwx   1 web  web     6 Mar 10  2025 site -> public",
         entry("site", rkLink, 6, TIdFtpTime{2025, 3, 10, 0, 0, 0, 0}.UnixMs(), rtDay, false, {}, "public")},
        {"Unix LIST special file", false, "prw-r--r--   1 web  web     0 Mar 10  2025 fifo",
         entry("fifo", rkOther, 0, TIdFtpTime{2025, 3, 10, 0, 0, 0, 0}.UnixMs(), rtDay, false)},
        {"DOS LIST folder to the minute", false, "03-10-25  12:30PM       <DIR>          img",
         entry("img", rkFolder, std::nullopt, TIdFtpTime{2025, 3, 10, 12, 30, 0, 0}.UnixMs(), rtMinute, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TIdFtpListParser parser;
        const std::vector<TIdFtpListItem> items =
            c.Mlsd ? parser.ParseMlsd({c.Line}) : parser.ParseList({c.Line});
        // Stops the whole test, later rows included, since items[0] below must exist.
        ASSERT_EQ(items.size(), 1u);
        const TRemoteEntry got = RemoteEntryOf(items[0]);
        EXPECT_EQ(got.Name, c.Expected.Name);
        EXPECT_EQ(got.Kind, c.Expected.Kind);
        EXPECT_EQ(got.Size, c.Expected.Size);
        // Holds for every row, even those with no size at all.
        EXPECT_TRUE(got.SizeExact);
        EXPECT_EQ(got.ModifiedMs, c.Expected.ModifiedMs);
        EXPECT_EQ(got.Precision, c.Expected.Precision);
        EXPECT_EQ(got.TimeUtc, c.Expected.TimeUtc);
        EXPECT_EQ(got.Unique, c.Expected.Unique);
        EXPECT_EQ(got.LinkTarget, c.Expected.LinkTarget);
    }
}

// VMS gives a file's size in blocks of 512 bytes: the entry says it is only rough.
TEST(FtpSessionEntries, ABlockCountIsNoExactSize) {
    TIdFtpListParser parser;
    const std::vector<TIdFtpListItem> items =
        parser.ParseList({"INDEX.HTML;1         2/3        10-MAR-2025 12:30:15  [WEB,WEB]  (RWED,RWED,RE,RE)"});
    ASSERT_EQ(items.size(), 1u);
    const TRemoteEntry got = RemoteEntryOf(items[0]);
    EXPECT_EQ(got.Kind, rkFile);
    // Only the flag is checked here, not the number in Size.
    EXPECT_FALSE(got.SizeExact);
    // A rough size leaves the time's precision alone: 12:30:15 still counts to the second.
    EXPECT_EQ(got.Precision, rtSecond);
}

}  // namespace
}  // namespace morva::test

// The records of published files: when one decides that a listed file is as recorded, the
// line form and back, and the file kept per server folder (and never read from a folder others
// may write to).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/temp_file.h"
#include "transfer/publish_records.h"

namespace morva::test {
namespace {

// It divides evenly by 60000, as a time listed to the minute must.
constexpr std::int64_t Listed = 1700000040000;  // a whole minute
// This lies 27.655 seconds before Listed, yet the "as recorded" case has to agree: each time is
// held against its own recorded value, not against the other.
constexpr std::int64_t LocalTime = 1700000012345;

// Kind, SizeExact and TimeUtc keep their defaults, so a test sets them on the returned entry when
// its case needs another value.
TRemoteEntry ListedFile(std::int64_t ASize, std::int64_t ATime, TRemoteTimePrecision APrecision = rtMinute) {
    TRemoteEntry entry;
    entry.Name = "a.html";
    entry.Size = ASize;
    entry.ModifiedMs = ATime;
    entry.Precision = APrecision;
    return entry;
}

TEST(PublishRecordAgrees, OnlyWhatTheListingAndTheLocalFileBearOut) {
    const TPublishLocalItem local{false, 100, LocalTime};
    // The record is taken from the same local item and listing that most cases start from, so a
    // refusal comes from what that case changes.
    const TPublishRecord record = PublishRecordOf(local, ListedFile(100, Listed));
    struct TCase {
        const char* Name;
        TPublishLocalItem Local;
        TRemoteEntry Remote;
        bool Agrees;
    };
    TRemoteEntry rough = ListedFile(100, Listed);
    rough.SizeExact = false;
    TRemoteEntry noSize = ListedFile(100, Listed);
    noSize.Size.reset();
    TRemoteEntry noTime = ListedFile(100, Listed);
    noTime.ModifiedMs.reset();
    noTime.Precision = rtNone;
    TRemoteEntry folder = ListedFile(100, Listed);
    folder.Kind = rkFolder;
    TRemoteEntry utc = ListedFile(100, Listed);
    utc.TimeUtc = true;
    // In "another local size" both sides say 101 and so match each other; it must still be
    // refused, because the record holds 100.
    const TCase cases[] = {
        {"as recorded", local, ListedFile(100, Listed), true},
        {"another size on the server", local, ListedFile(101, Listed), false},
        {"another local size", {false, 101, LocalTime}, ListedFile(101, Listed), false},
        {"another local time", {false, 100, LocalTime + 1}, ListedFile(100, Listed), false},
        {"another listed minute", local, ListedFile(100, Listed + 60000), false},
        {"another precision", local, ListedFile(100, Listed, rtDay), false},
        {"a time in another clock", local, utc, false},
        {"a rough size", local, rough, false},
        {"no size", local, noSize, false},
        {"no time", local, noTime, false},
        {"a folder there", local, folder, false},
        {"a local folder", {true, 100, LocalTime}, ListedFile(100, Listed), false},
    };
    for (const TCase& c : cases) EXPECT_EQ(PublishRecordAgrees(record, c.Local, c.Remote), c.Agrees) << c.Name;
}

TEST(PublishRecordsFile, LinesRoundTripAndBadOnesAreNoRecords) {
    TPublishRecord record;
    record.Server = "ftp.example.org:21";
    // A tab separates the fields of a line, so one inside a value has to be escaped and come back
    // unchanged.
    record.Account = "web\tuser";
    record.RemoteDir = "/httpdocs";
    // The line break would end the record early, and the backslash before the c must not be read
    // back as an escape.
    record.Path = "css/a b\\c\n.css";
    record.Size = 42;
    record.LocalModifiedMs = LocalTime;
    record.ListedMs = Listed;
    record.ListedPrecision = rtMinute;
    record.ListedUtc = true;
    record.RecordedAt = 1700000000;
    const std::string line = TPublishRecords::Format(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::optional<TPublishRecord> back = TPublishRecords::Parse(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Key(), record.Key());
    EXPECT_EQ(back->Size, 42);
    EXPECT_EQ(back->LocalModifiedMs, LocalTime);
    EXPECT_EQ(back->ListedMs, Listed);
    EXPECT_EQ(back->ListedPrecision, rtMinute);
    EXPECT_TRUE(back->ListedUtc);
    // In turn: an empty line, one field too many, a last field out of range, a last field that is
    // no number, and a changed first field.
    for (const std::string& bad : {std::string(), line + "\t1", line.substr(0, line.rfind('\t')) + "\t99",
                                   line.substr(0, line.rfind('\t')) + "\tx", "x" + line})
        EXPECT_FALSE(TPublishRecords::Parse(bad)) << bad;
}

TEST(PublishRecordsFile, KeptPerServerFolderAndUpdatedInPlace) {
    TTempFolder state;
    // The test does not create this subfolder itself; its mode is changed further down.
    const TPublishRecords records(state.Path() + "/morva");
    TPublishRecord site;
    site.Server = "h:21";
    site.Account = "u";
    site.RemoteDir = "/httpdocs";
    // Server and account stay the same, so the remote folder alone must keep the two sets apart.
    TPublishRecord other = site;
    other.RemoteDir = "/other";
    // Server, account and folder are left empty here; the records are still found under the site
    // given to Update.
    auto file = [](const std::string& APath, std::int64_t ASize) {
        TPublishRecord record;
        record.Path = APath;
        record.Size = ASize;
        record.ListedPrecision = rtMinute;
        return record;
    };
    records.Update(site, {file("a", 1), file("b", 2)}, {});
    records.Update(other, {file("a", 9)}, {});
    // Replaces a (1 becomes 3) and drops b, leaving one record for site, while the a of other
    // stays at 9.
    records.Update(site, {file("a", 3)}, {"b"});
    const auto loaded = records.Load(site);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at("a").Size, 3);
    EXPECT_EQ(records.Load(other).at("a").Size, 9);
    struct stat folder {};
    ASSERT_EQ(stat(records.FilePath().c_str(), &folder), 0);
    // The mask covers the group and other bits: 0600 gives 0, whereas 0644 would give 044.
    EXPECT_EQ(folder.st_mode & 077, 0u);
    // A folder that others may write to is not read from.
    chmod((state.Path() + "/morva").c_str(), 0777);
    // The same call found a record before the mode changed, so the empty result is due to the
    // folder's permissions.
    EXPECT_TRUE(records.Load(site).empty());
}

}  // namespace
}  // namespace morva::test

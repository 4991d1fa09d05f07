// The records of interrupted uploads: fields with any characters come back as written, lines
// that are no record and records older than 30 days are dropped, a record replaces the one
// of the same upload, and the file and its folder are the owner's only.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "fixtures/temp_file.h"
#include "transfer/resume_records.h"

namespace morva::test {
namespace {

TResumeRecord Sample(const std::string& ALocalPath) {
    TResumeRecord record;
    record.Server = "ftp.example.com:21";
    record.Account = "ana";
    record.RemotePath = "/httpdocs/a.bin";
    record.LocalPath = ALocalPath;
    record.LocalSize = 734003200 * 2LL;
    record.LocalModified = 1765000000123456789LL;
    record.BytesSent = 734003200;
    return record;
}

TEST(ResumeRecords, FieldsWithAnyCharactersComeBackAsWritten) {
    for (const std::string& path : {std::string("/home/ana/plain.bin"), std::string("/tmp/tab\there"),
                                   std::string("/tmp/line\nend\r"), std::string("/tmp/back\\slash\\t"),
                                   std::string("/tmp/\\")}) {
        SCOPED_TRACE(path);
        TResumeRecord record = Sample(path);
        record.RecordedAt = 1765000000;
        const std::string line = TResumeRecords::Format(record);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const std::optional<TResumeRecord> back = TResumeRecords::Parse(line);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->SameUpload(record));
        EXPECT_EQ(back->LocalSize, record.LocalSize);
        EXPECT_EQ(back->LocalModified, record.LocalModified);
        EXPECT_EQ(back->BytesSent, record.BytesSent);
        EXPECT_EQ(back->RecordedAt, record.RecordedAt);
    }
    for (const std::string line : {"", "garbage", "1\ta\tb\tc\td\t1\t2", "1\ta\tb\tc\td\t1\t2\tx",
                                   "1\ta\\q\tb\tc\td\t1\t2\t3", "1\ta\\\tb\tc\td\t1\t2\t3"})
        EXPECT_FALSE(TResumeRecords::Parse(line)) << line;
}

TEST(ResumeRecords, TheFileKeepsOneRecordPerUploadForThirtyDaysForItsOwnerOnly) {
    TTempFolder state;
    const TResumeRecords records(state.Path() + "/nested/morva-ftp");
    EXPECT_FALSE(records.Find(Sample("/a")));
    records.Put(Sample("/a"));
    TResumeRecord later = Sample("/a");
    later.BytesSent = 5;
    records.Put(later);
    records.Put(Sample("/b"));
    ASSERT_EQ(records.Load().size(), 2u);
    EXPECT_EQ(records.Find(Sample("/a"))->BytesSent, 5);

    struct stat info {};
    ASSERT_EQ(stat(records.FilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((state.Path() + "/nested/morva-ftp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A record of 31 days ago and a damaged line are dropped when the file is read.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    TResumeRecord old = Sample("/old");
    old.RecordedAt = now - 31 * 24 * 3600;
    TResumeRecord recent = Sample("/recent");
    recent.RecordedAt = now - 29 * 24 * 3600;
    std::ofstream(records.FilePath(), std::ios::app) << TResumeRecords::Format(old) << "\nnot a record\n"
                                                     << TResumeRecords::Format(recent) << "\n";
    EXPECT_FALSE(records.Find(Sample("/old")));
    EXPECT_TRUE(records.Find(Sample("/recent")));

    records.Remove(Sample("/a"));
    EXPECT_FALSE(records.Find(Sample("/a")));
    EXPECT_EQ(records.Load().size(), 2u);  // /b and /recent
}

}  // namespace
}  // namespace morva::test

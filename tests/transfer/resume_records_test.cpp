// The records of interrupted uploads: fields with any characters come back as written, lines
// that are no record and records older than 30 days are dropped, a record replaces the one
// of the same upload, and the file and its folder are the owner's only; a folder or file that
// another user could have put there or could change is neither read nor written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Each case starts from a folder that holds one record (of "/kept") and changes what stands
// at the state folder's path or at its records file.
TEST(ResumeRecords, AFolderOrFileOthersCouldHavePutThereIsNeitherReadNorWritten) {
    struct Case {
        const char* Name;
        std::function<void(const std::string& AReal, const std::string& AFolder)> Make;
        TRecordsProblem Problem;
    };
    const Case cases[] = {
        {"the user's folder, mode 0700", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
         }, rpNone},
        {"mode 0755 (not writable by others)", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
             chmod(AFolder.c_str(), 0755);
         }, rpNone},
        {"a symbolic link to a folder", [](const std::string& AReal, const std::string& AFolder) {
             ASSERT_EQ(symlink(AReal.c_str(), AFolder.c_str()), 0);
         }, rpFolderIsLink},
        {"mode 0777", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
             chmod(AFolder.c_str(), 0777);
         }, rpFolderOpen},
        {"writable by its group", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
             chmod(AFolder.c_str(), 0770);
         }, rpFolderOpen},
        {"a file", [](const std::string&, const std::string& AFolder) { std::ofstream(AFolder) << "x"; },
         rpFolderNotFolder},
        {"a FIFO as the records file", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
             std::filesystem::remove(AFolder + "/uploads");
             ASSERT_EQ(mkfifo((AFolder + "/uploads").c_str(), 0600), 0);
         }, rpFileNotRegular},
        {"a link as the records file", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
             std::filesystem::rename(AFolder + "/uploads", AFolder + "/elsewhere");
             ASSERT_EQ(symlink((AFolder + "/elsewhere").c_str(), (AFolder + "/uploads").c_str()), 0);
         }, rpFileNotRegular},
        {"another user's folder", [](const std::string& AReal, const std::string& AFolder) {
             std::filesystem::rename(AReal, AFolder);
             ASSERT_EQ(chown(AFolder.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }, rpFolderNotOwned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Problem == rpFolderNotOwned && geteuid() != 0) continue;  // giving a folder away needs root
        TTempFolder base;
        const std::string real = base.Path() + "/real";
        const std::string folder = base.Path() + "/morva-ftp";
        TResumeRecords(real).Put(Sample("/kept"));
        c.Make(real, folder);
        const TResumeRecords records(folder);
        EXPECT_EQ(records.Problem(), c.Problem);
        if (c.Problem == rpNone) {
            EXPECT_TRUE(records.Find(Sample("/kept")));
            continue;
        }
        // Nothing read, and nothing written (the FIFO is still one: opening it did not hang).
        EXPECT_TRUE(records.Load().empty());
        EXPECT_FALSE(records.Find(Sample("/kept")));
        records.Put(Sample("/new"));
        records.Remove(Sample("/kept"));
        EXPECT_EQ(records.Problem(), c.Problem);
        // What a link led to is left as it was.
        if (std::filesystem::is_directory(real)) {
            EXPECT_EQ(TResumeRecords(real).Load().size(), 1u);
        }
        if (std::filesystem::exists(folder + "/elsewhere")) {
            EXPECT_NE(FileContent(folder + "/elsewhere").find("/kept"), std::string::npos);
            EXPECT_EQ(FileContent(folder + "/elsewhere").find("/new"), std::string::npos);
        }
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            EXPECT_EQ(entry.path().filename().string().rfind("uploads.", 0), std::string::npos) << entry.path();
    }
}

// A state folder that is missing is made for its owner only at the first record.
TEST(ResumeRecords, AMissingFolderIsNoProblemAndIsMadeForItsOwner) {
    TTempFolder base;
    const TResumeRecords records(base.Path() + "/morva-ftp");
    EXPECT_EQ(records.Problem(), rpNone);
    records.Put(Sample("/a"));
    struct stat info {};
    ASSERT_EQ(lstat(records.Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(records.Find(Sample("/a")));
}

}  // namespace
}  // namespace morva::test

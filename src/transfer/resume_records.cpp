/*
 * Upload records are turned into lines of eight tab-separated fields and back, and the text is
 * kept in a file that is replaced whole at each change. Find, Put and Remove each hold one lock
 * while they load the list and compare records by SameUpload; a change saves the list again.
 * Format and Parse must agree on the field order. StateFileProblem is asked before a read and
 * before a write: when it objects, a read gives no text and a write leaves the file alone.
 */
#include "transfer/resume_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace morva {

namespace {

constexpr char Separator = '\t';

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A field with the separator, the line ends and the escape itself written as \t, \n, \r, \\.
std::string Escape(const std::string& AText) {
    std::string escaped;
    for (const char c : AText) {
        switch (c) {
            // The escape character is itself escaped, so a backslash followed by t in a name is
            // not read back as a tab.
            case '\\': escaped += "\\\\"; break;
            case '\t': escaped += "\\t"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> Unescape(const std::string& AText) {
    std::string text;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '\\') {
            text += AText[i];
            continue;
        }
        if (++i == AText.size()) return std::nullopt;
        switch (AText[i]) {
            case '\\': text += '\\'; break;
            case 't': text += '\t'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            default: return std::nullopt;
        }
    }
    return text;
}

std::optional<std::int64_t> Number(const std::string& AText) {
    // strtoll alone would skip leading blanks and take a plus sign, so only minus and digits get
    // through. What still is no number fails on end: for 12-3 it stops at the minus.
    if (AText.empty() || AText.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(AText.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

std::string EscapeStateField(const std::string& AText) { return Escape(AText); }
std::optional<std::string> UnescapeStateField(const std::string& AText) { return Unescape(AText); }
std::optional<std::int64_t> StateNumber(const std::string& AText) { return Number(AText); }

std::vector<std::string> StateFields(const std::string& ALine) {
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const std::size_t end = ALine.find(Separator, at);
        // Empty fields are kept: a line with n tabs gives n + 1 fields, and an empty line gives a
        // single empty one.
        fields.push_back(ALine.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return fields;
        at = end + 1;
    }
}

std::string TResumeRecords::Format(const TResumeRecord& ARecord) {
    std::string line = std::to_string(ARecord.RecordedAt);
    for (const std::string* field : {&ARecord.Server, &ARecord.Account, &ARecord.RemotePath, &ARecord.LocalPath})
        line += Separator + Escape(*field);
    for (const std::int64_t value : {ARecord.LocalSize, ARecord.LocalModified, ARecord.BytesSent})
        line += Separator + std::to_string(value);
    return line;
}

std::optional<TResumeRecord> TResumeRecords::Parse(const std::string& ALine) {
    const std::vector<std::string> fields = StateFields(ALine);
    // Format writes seven tabs, and a tab inside a path is escaped, so another count means a line
    // that Format did not write.
    if (fields.size() != 8) return std::nullopt;
    TResumeRecord record;
    std::string* texts[] = {&record.Server, &record.Account, &record.RemotePath, &record.LocalPath};
    for (std::size_t i = 0; i < 4; ++i) {
        std::optional<std::string> text = Unescape(fields[i + 1]);
        if (!text) return std::nullopt;
        *texts[i] = std::move(*text);
    }
    std::int64_t* numbers[] = {&record.RecordedAt, &record.LocalSize, &record.LocalModified, &record.BytesSent};
    const std::size_t numberFields[] = {0, 5, 6, 7};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<std::int64_t> value = Number(fields[numberFields[i]]);
        if (!value) return std::nullopt;
        *numbers[i] = *value;
    }
    return record;
}

TRecordsProblem StateFileProblem(const std::string& AFolder, const std::string& AFile) {
    struct stat folder {};
    // lstat looks at the link itself, where stat would follow it and hide it from the next test. A
    // missing folder is no problem, since WriteStateFile makes it.
    if (::lstat(AFolder.c_str(), &folder) != 0) return errno == ENOENT ? rpNone : rpFolderUnreadable;
    if (S_ISLNK(folder.st_mode)) return rpFolderIsLink;
    if (!S_ISDIR(folder.st_mode)) return rpFolderNotFolder;
    if (folder.st_uid != ::geteuid()) return rpFolderNotOwned;
    // One write bit is enough: mode 0775 leaves 0020 and is refused, while 0755 leaves 0 and
    // passes.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return rpFolderOpen;
    struct stat file {};
    if (::lstat(AFile.c_str(), &file) != 0) return errno == ENOENT ? rpNone : rpFolderUnreadable;
    return S_ISREG(file.st_mode) ? rpNone : rpFileNotRegular;
}

std::string ReadStateFile(const std::string& AFolder, const std::string& AFile) {
    std::string text;
    if (StateFileProblem(AFolder, AFile) != rpNone) return text;
    // Not blocking and not through a link: what is found there in the meantime is checked
    // again on the open file, and read only when it is a regular file.
    const int fd = ::open(AFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text;
    struct stat file {};
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
        char buffer[8192];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return text;
}

void WriteStateFile(const std::string& AFolder, const std::string& AFile, const std::string& AText) {
    std::error_code error;
    const std::filesystem::path folder(AFolder);
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    // The last level is made apart from its parents, because create_directories would not give it
    // mode 0700. A folder that exists already keeps its mode, and the check below judges it.
    if (::mkdir(AFolder.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (StateFileProblem(AFolder, AFile) != rpNone) return;
    // A new file beside the old one (mkstemp makes it for its owner only), renamed over it:
    // a reader sees the old records or the new ones, never half of them.
    std::string temporary = AFile + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    bool written = true;
    for (std::size_t at = 0; written && at < AText.size();) {
        const ssize_t count = ::write(fd, AText.data() + at, AText.size() - at);
        if (count < 0 && errno == EINTR) continue;
        // write may take only part of the text, so at moves by what was taken. A count of 0 ends
        // the loop as a failure instead of repeating for ever.
        written = count > 0;
        if (written) at += static_cast<std::size_t>(count);
    }
    // The call stands before && written so that it runs in any case; close likewise must release
    // fd even after a failed write. The fsync comes before the rename, so that the old records are
    // not replaced by data still on its way to the disk.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), AFile.c_str()) != 0) ::unlink(temporary.c_str());
}

TRecordsProblem TResumeRecords::Problem() const { return StateFileProblem(FFolder, FilePath()); }

std::vector<TResumeRecord> TResumeRecords::Load() const {
    std::vector<TResumeRecord> records;
    const std::string text = ReadStateFile(FFolder, FilePath());
    // MaxAgeSeconds is 2592000, and a record stamped exactly that long ago is still kept. Older
    // ones leave the file when a loaded list is next saved.
    const std::int64_t oldest = NowSeconds() - MaxAgeSeconds;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::optional<TResumeRecord> record = Parse(text.substr(at, end - at));
        if (record && record->RecordedAt >= oldest) records.push_back(std::move(*record));
        at = end + 1;
    }
    return records;
}

void TResumeRecords::Save(const std::vector<TResumeRecord>& ARecords) const {
    std::string text;
    for (const TResumeRecord& record : ARecords) text += Format(record) + '\n';
    WriteStateFile(FFolder, FilePath(), text);
}

// The sessions of a job record their uploads from threads of their own: one at a time, so
// that no record is lost between another's read and write.
static constinit std::mutex GRecordsLock;

std::optional<TResumeRecord> TResumeRecords::Find(const TResumeRecord& AKey) const {
    const std::lock_guard<std::mutex> guard(GRecordsLock);
    for (TResumeRecord& record : Load())
        if (record.SameUpload(AKey)) return std::move(record);
    return std::nullopt;
}

void TResumeRecords::Put(TResumeRecord ARecord) const {
    // Held over both Load and Save. Those two take no lock themselves, as one thread cannot lock
    // this mutex twice.
    const std::lock_guard<std::mutex> guard(GRecordsLock);
    std::vector<TResumeRecord> records = Load();
    // The comparison needs ARecord whole, so it comes before the move below. The new stamp
    // replaces whatever the caller had set.
    std::erase_if(records, [&](const TResumeRecord& AOld) { return AOld.SameUpload(ARecord); });
    ARecord.RecordedAt = NowSeconds();
    records.push_back(std::move(ARecord));
    Save(records);
}

void TResumeRecords::Remove(const TResumeRecord& AKey) const {
    const std::lock_guard<std::mutex> guard(GRecordsLock);
    std::vector<TResumeRecord> records = Load();
    // Without a match the file is not rewritten, so its expired lines stay until a later change.
    if (std::erase_if(records, [&](const TResumeRecord& AOld) { return AOld.SameUpload(AKey); }) == 0) return;
    Save(records);
}

}  // namespace morva

// The uploads that may be resumed: one record per upload that failed or was aborted after
// some of its data had gone out, kept in a plain text file of the user's state folder. The
// file is written whole into a temporary file and renamed over the old one, readable by its
// owner only; its folder is made for the owner only. It never holds a password.
//
// A record that cannot be read or written does no harm: an upload without its record is
// sent whole. Records are neither read nor written where another user could have put them or
// could change them: in a folder that is a symbolic link, is not the user's or is writable by
// group or others, or from a records file that is not a regular file (a FIFO there would
// hold the run on its open).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct TResumeRecord {
    std::string Server;      // "host:port"
    std::string Account;     // the user name
    std::string RemotePath;  // the remote directory and the file's name
    std::string LocalPath;
    std::int64_t LocalSize = 0;
    std::int64_t LocalModified = 0;  // the local file's modification time, in nanoseconds
    std::int64_t BytesSent = 0;      // how far the local file had been read for sending
    std::int64_t RecordedAt = 0;     // seconds since 1970

    // The upload the record is for: the same file to the same place on the same account.
    bool SameUpload(const TResumeRecord& AOther) const {
        return Server == AOther.Server && Account == AOther.Account && RemotePath == AOther.RemotePath &&
               LocalPath == AOther.LocalPath;
    }
};

// What keeps the records out of their folder.
enum TRecordsProblem {
    rpNone,
    rpFolderIsLink,       // the folder is a symbolic link
    rpFolderNotFolder,    // something else than a folder stands at its path
    rpFolderNotOwned,     // the folder belongs to another user
    rpFolderOpen,         // the folder is writable by group or others
    rpFileNotRegular,     // the records file is not a regular file
    rpFolderUnreadable,   // the folder's state cannot be read
};

// The safe handling of a file of the state folder, for these records and the others kept
// beside them: what keeps AFile (in AFolder) from being used, its text (empty when it cannot
// be read), and its text written whole, the folder made for its owner when it is missing.
TRecordsProblem StateFileProblem(const std::string& AFolder, const std::string& AFile);
std::string ReadStateFile(const std::string& AFolder, const std::string& AFile);
void WriteStateFile(const std::string& AFolder, const std::string& AFile, const std::string& AText);
// A field of a records line with the tab, the line ends and the backslash escaped, and back
// (none for a field that is no escaped text); a whole number of a line, or none.
std::string EscapeStateField(const std::string& AText);
std::optional<std::string> UnescapeStateField(const std::string& AText);
std::optional<std::int64_t> StateNumber(const std::string& AText);
// The fields of a records line, as they stand between its tabs.
std::vector<std::string> StateFields(const std::string& ALine);

class TResumeRecords {
public:
    // Records older than this are dropped when the file is read.
    static constexpr std::int64_t MaxAgeSeconds = 30 * 24 * 60 * 60;

    // AFolder: the folder of the state file; it is made when a record is first written.
    explicit TResumeRecords(std::string AFolder) : FFolder(std::move(AFolder)) {}

    const std::string& Folder() const { return FFolder; }
    std::string FilePath() const { return FFolder + "/uploads"; }

    // What keeps the records out of the folder now; rpNone also when the folder is still to
    // be made (for its owner only, at the first record).
    TRecordsProblem Problem() const;

    // The record of the upload of AKey (its Server, Account, RemotePath and LocalPath).
    std::optional<TResumeRecord> Find(const TResumeRecord& AKey) const;
    // Stores ARecord (stamped with the current time) in place of any record of the same upload.
    void Put(TResumeRecord ARecord) const;
    // Removes the record of the upload of AKey, when there is one.
    void Remove(const TResumeRecord& AKey) const;

    // Every record of the file that is younger than MaxAgeSeconds, and back.
    std::vector<TResumeRecord> Load() const;
    void Save(const std::vector<TResumeRecord>& ARecords) const;

    // One record as a line (without its line end) and back; none for a line that is no record.
    static std::string Format(const TResumeRecord& ARecord);
    static std::optional<TResumeRecord> Parse(const std::string& ALine);

private:
    std::string FFolder;
};

}  // namespace morva

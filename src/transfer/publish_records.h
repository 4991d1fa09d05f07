// What earlier folder jobs sent or found up to date, so that a re-run need not ask the server
// the time of every file: one record per file of a published tree (its server, account,
// remote directory and path; its local size and time; the server's time as its folder's
// listing then showed it), kept beside the resume records in the user's state folder, under
// the same rules (see resume_records.h).
//
// Where a server lists times to the minute only (LIST without MLSD), a file whose size agrees
// is otherwise asked by MDTM. With a record that the listing still bears out (the same exact
// size, the same listed time and precision) and a local file that has not changed since, the
// file is up to date without the question. A file the record does not know is asked as ever;
// a size that differs always wins; the record never decides against what the server lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "transfer/publish_plan.h"
#include "transfer/remote_session.h"

namespace morva {

struct TPublishRecord {
    std::string Server;     // "host:port"
    std::string Account;    // the user name
    std::string RemoteDir;  // the session's remote directory
    std::string Path;       // the file's path from there, as the plan names it
    std::int64_t Size = 0;
    std::int64_t LocalModifiedMs = 0;
    std::int64_t ListedMs = 0;  // TRemoteEntry::ModifiedMs as the listing gave it
    TRemoteTimePrecision ListedPrecision = rtNone;
    bool ListedUtc = false;
    std::int64_t RecordedAt = 0;  // seconds since 1970

    auto Key() const { return std::tie(Server, Account, RemoteDir, Path); }
};

// Whether ARecord decides that the server's AListed still holds ALocal: the listing shows an
// exact size equal to the local one and to the recorded one, a time the same (and as
// precise) as recorded, and the local file's time is the recorded one.
bool PublishRecordAgrees(const TPublishRecord& ARecord, const TPublishLocalItem& ALocal, const TRemoteEntry& AListed);

// The record of a file as listed now.
TPublishRecord PublishRecordOf(const TPublishLocalItem& ALocal, const TRemoteEntry& AListed);

class TPublishRecords {
public:
    // Records older than this are dropped when the file is read.
    static constexpr std::int64_t MaxAgeSeconds = 180LL * 24 * 60 * 60;

    explicit TPublishRecords(std::string AFolder) : FFolder(std::move(AFolder)) {}
    std::string FilePath() const { return FFolder + "/published"; }

    // The records of one server folder (Server, Account, RemoteDir of AScope), by path.
    std::map<std::string, TPublishRecord> Load(const TPublishRecord& AScope) const;
    // Puts ARecords (of AScope's server folder) in place of the ones of the same paths, and
    // removes those of AForget; the others stay.
    void Update(const TPublishRecord& AScope, const std::vector<TPublishRecord>& ARecords,
                const std::vector<std::string>& AForget) const;

    static std::string Format(const TPublishRecord& ARecord);
    static std::optional<TPublishRecord> Parse(const std::string& ALine);

private:
    std::vector<TPublishRecord> LoadAll() const;
    std::string FFolder;
};

}  // namespace morva

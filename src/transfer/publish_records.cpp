/*
 * Judges from sizes and times whether a recorded file is unchanged, and stores those records as
 * lines of tab-separated fields in one text file. Load gives the records of one server folder as a
 * map by path; Update reads the whole file, drops what is replaced or forgotten, and writes it
 * back with the new lines last. LoadAll takes no lock itself, so both callers hold
 * GPublishRecordsLock around it. Format and Parse must agree on the order of the fields.
 */
#include "transfer/publish_records.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "transfer/resume_records.h"

namespace morva {

namespace {

constexpr char Separator = '\t';
// One time of recording, four escaped texts, three plain numbers and one packed number: 1 + 4 + 3
// + 1 = 9. A new field changes this count, and Parse then refuses lines written before.
constexpr std::size_t FieldCount = 9;

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SameFolder(const TPublishRecord& A, const TPublishRecord& B) {
    return A.Server == B.Server && A.Account == B.Account && A.RemoteDir == B.RemoteDir;
}

// The jobs of several windows or runs may end at once: one update at a time in a process.
constinit std::mutex GPublishRecordsLock;

}  // namespace

bool PublishRecordAgrees(const TPublishRecord& ARecord, const TPublishLocalItem& ALocal, const TRemoteEntry& AListed) {
    if (ALocal.Folder || AListed.Kind != rkFile) return false;
    if (!AListed.Size || !AListed.SizeExact || *AListed.Size != ALocal.Size || ARecord.Size != ALocal.Size) return false;
    if (!AListed.ModifiedMs || AListed.Precision == rtNone) return false;
    return ARecord.ListedMs == *AListed.ModifiedMs && ARecord.ListedPrecision == AListed.Precision &&
           ARecord.ListedUtc == AListed.TimeUtc && ARecord.LocalModifiedMs == ALocal.ModifiedMs;
}

TPublishRecord PublishRecordOf(const TPublishLocalItem& ALocal, const TRemoteEntry& AListed) {
    TPublishRecord record;
    record.Size = ALocal.Size;
    record.LocalModifiedMs = ALocal.ModifiedMs;
    // A listing without a time is stored as 0, but such a record does not agree with that same
    // listing: PublishRecordAgrees wants a time there.
    record.ListedMs = AListed.ModifiedMs.value_or(0);
    record.ListedPrecision = AListed.Precision;
    record.ListedUtc = AListed.TimeUtc;
    return record;
}

std::string TPublishRecords::Format(const TPublishRecord& ARecord) {
    std::string line = std::to_string(ARecord.RecordedAt);
    for (const std::string* field : {&ARecord.Server, &ARecord.Account, &ARecord.RemoteDir, &ARecord.Path})
        line += Separator + EscapeStateField(*field);
    // The last number packs precision and the UTC flag: a precision of value 2 with UTC is 2 * 2 +
    // 1 = 5, which Parse splits into 5 / 2 = 2 and 5 % 2 = 1.
    for (const std::int64_t value : {ARecord.Size, ARecord.LocalModifiedMs, ARecord.ListedMs,
                                     static_cast<std::int64_t>(ARecord.ListedPrecision) * 2 + (ARecord.ListedUtc ? 1 : 0)})
        line += Separator + std::to_string(value);
    return line;
}

std::optional<TPublishRecord> TPublishRecords::Parse(const std::string& ALine) {
    const std::vector<std::string> fields = StateFields(ALine);
    if (fields.size() != FieldCount) return std::nullopt;
    TPublishRecord record;
    std::string* texts[] = {&record.Server, &record.Account, &record.RemoteDir, &record.Path};
    for (std::size_t i = 0; i < 4; ++i) {
        std::optional<std::string> text = UnescapeStateField(fields[i + 1]);
        if (!text) return std::nullopt;
        *texts[i] = std::move(*text);
    }
    std::int64_t* numbers[] = {&record.RecordedAt, &record.Size, &record.LocalModifiedMs, &record.ListedMs};
    // RecordedAt leads the line; the other three follow the texts, which take fields 1 to 4.
    const std::size_t numberFields[] = {0, 5, 6, 7};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<std::int64_t> value = StateNumber(fields[numberFields[i]]);
        if (!value) return std::nullopt;
        *numbers[i] = *value;
    }
    const std::optional<std::int64_t> how = StateNumber(fields[8]);
    // Checked before the cast to the enum. The sign needs its own test: -1 / 2 is 0 and would pass
    // the upper bound.
    if (!how || *how < 0 || *how / 2 > rtMillisecond) return std::nullopt;
    record.ListedPrecision = static_cast<TRemoteTimePrecision>(*how / 2);
    record.ListedUtc = (*how % 2) == 1;
    return record;
}

std::vector<TPublishRecord> TPublishRecords::LoadAll() const {
    std::vector<TPublishRecord> records;
    const std::string text = ReadStateFile(FFolder, FilePath());
    const std::int64_t oldest = NowSeconds() - MaxAgeSeconds;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::optional<TPublishRecord> record = Parse(text.substr(at, end - at));
        // A malformed or aged line is skipped without an error. As Update writes back what LoadAll
        // returns, the next update also removes it from the file.
        if (record && record->RecordedAt >= oldest) records.push_back(std::move(*record));
        at = end + 1;
    }
    return records;
}

std::map<std::string, TPublishRecord> TPublishRecords::Load(const TPublishRecord& AScope) const {
    const std::lock_guard<std::mutex> guard(GPublishRecordsLock);
    std::map<std::string, TPublishRecord> records;
    // Where two lines name the same path, the later one wins.
    for (TPublishRecord& record : LoadAll())
        if (SameFolder(record, AScope)) records[record.Path] = std::move(record);
    return records;
}

void TPublishRecords::Update(const TPublishRecord& AScope, const std::vector<TPublishRecord>& ARecords,
                             const std::vector<std::string>& AForget) const {
    if (ARecords.empty() && AForget.empty()) return;
    const std::lock_guard<std::mutex> guard(GPublishRecordsLock);
    std::set<std::string> replaced(AForget.begin(), AForget.end());
    for (const TPublishRecord& record : ARecords) replaced.insert(record.Path);
    std::vector<TPublishRecord> records = LoadAll();
    // The same path under another server, account or directory is another file and stays.
    std::erase_if(records, [&](const TPublishRecord& AOld) { return SameFolder(AOld, AScope) && replaced.count(AOld.Path); });
    const std::int64_t now = NowSeconds();
    std::string text;
    for (const TPublishRecord& record : records) text += Format(record) + '\n';
    // Taken by copy, since scope and time are stamped on it here: a caller need fill in just the
    // path and the file's facts.
    for (TPublishRecord record : ARecords) {
        record.Server = AScope.Server;
        record.Account = AScope.Account;
        record.RemoteDir = AScope.RemoteDir;
        record.RecordedAt = now;
        text += Format(record) + '\n';
    }
    WriteStateFile(FFolder, FilePath(), text);
}

}  // namespace morva

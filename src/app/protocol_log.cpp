/*
 * Cuts logged control-connection data into lines, masks each one and puts a direction arrow and a
 * session mark before it. SessionLogEntries builds on ProtocolLogEntries, which calls
 * MaskProtocolLine. DrawnAsSent later tells the direction from the finished text alone, so the
 * arrows and that test must change together.
 */
#include "app/protocol_log.h"

namespace morva {

namespace {

bool StartsWith(const std::string& AText, std::string_view AHead) {
    return AText.size() >= AHead.size() && AText.compare(0, AHead.size(), AHead) == 0;
}

}  // namespace

std::string MaskProtocolLine(std::string ALine) {
    if (StartsWith(ALine, "USER ")) ALine = "USER Ok";
    if (StartsWith(ALine, "PASS ")) ALine = "PASS Ok";
    if (StartsWith(ALine, "CWD ")) ALine = "Diretorio Ok";
    if (StartsWith(ALine, "250") || StartsWith(ALine, "257")) ALine = "Alteracao de diretorio";
    return ALine;
}

// "a\r\nb" and "a\r\nb\r" both give two entries, while "\r\r" gives two entries with an empty
// line. An LF without a CR before it stays inside its line.
std::vector<std::string> ProtocolLogEntries(const std::string& APrefix, const std::string& AData) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < AData.size()) {
        const std::size_t cr = AData.find('\r', start);
        std::string line;
        if (cr == std::string::npos) {
            line = AData.substr(start);
            start = AData.size();
        } else {
            line = AData.substr(start, cr - start);
            start = cr + 1;
            if (start < AData.size() && AData[start] == '\n') ++start;
        }
        entries.push_back(APrefix + MaskProtocolLine(std::move(line)));
    }
    return entries;
}

// "[2] ->> STOR a" has its ">>" at 5 and counts as sent; "<<- 200" has none.
bool DrawnAsSent(std::string_view AEntry) {
    const std::size_t at = AEntry.find(">>");
    return at != std::string_view::npos && at >= 1;
}

std::vector<std::string> SessionLogEntries(int AConnection, TSessionLogKind AKind, const std::string& AText) {
    return SessionLogEntries(std::to_string(AConnection), AKind, AText);
}

std::vector<std::string> SessionLogEntries(const std::string& AMark, TSessionLogKind AKind, const std::string& AText) {
    const std::string mark = "[" + AMark + "] ";
    // A status text stays one entry: it is not cut or masked.
    if (AKind == slStatus) return {mark + AText};
    std::vector<std::string> entries = ProtocolLogEntries(AKind == slSent ? "->> " : "<<- ", AText);
    for (std::string& entry : entries) entry.insert(0, mark);
    return entries;
}

}  // namespace morva

// The protocol log's entries: logged control-connection data cut into lines, with the
// user name, the password and the directory masked, and the colour each entry is drawn in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transfer/upload_pool.h"

namespace morva {

// The line with a user name, password or directory replaced by a fixed text.
std::string MaskProtocolLine(std::string ALine);

// One entry per line of AData (lines end at CR; an LF right after it goes with it),
// each APrefix followed by the masked line. Empty data gives no entry.
std::vector<std::string> ProtocolLogEntries(const std::string& APrefix, const std::string& AData);

// The entries of a further session's line, marked with its number: "[2] ->> STOR a.html".
std::vector<std::string> SessionLogEntries(int AConnection, TSessionLogKind AKind, const std::string& AText);
// The same with another mark: "[Arquivos] ->> LIST -a".
std::vector<std::string> SessionLogEntries(const std::string& AMark, TSessionLogKind AKind, const std::string& AText);

// Sent lines are drawn red, all others blue: an entry is "sent" when the first ">>" in it
// starts after its first character.
bool DrawnAsSent(std::string_view AEntry);

}  // namespace morva

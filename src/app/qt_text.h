// Texts between the network layers (8-bit strings in the system's code page) and Qt.
#pragma once

#include <QString>

#include <string>

namespace morva {

inline QString QtText(const std::string& AText) { return QString::fromLocal8Bit(AText.c_str()); }
inline std::string StdText(const QString& AText) { return AText.toLocal8Bit().toStdString(); }

// A path's bytes in a QString and back, without loss. A file name need not be UTF-8 (a
// Latin-1 "caf\xe9.txt"): QtText would make such bytes U+FFFD and the file could not be found
// again. Each byte that is no part of valid UTF-8 is kept as a lone surrogate U+DC80 to
// U+DCFF, which no UTF-8 text decodes to, and PathBytes makes it that byte again; a path
// that is UTF-8 is the same QString as QtText gives.
QString PathText(const std::string& APath);
std::string PathBytes(const QString& APath);

}  // namespace morva

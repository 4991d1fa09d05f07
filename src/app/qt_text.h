// Texts between the network layers (8-bit strings in the system's code page) and Qt.
#pragma once

#include <QString>

#include <string>

namespace morva {

inline QString QtText(const std::string& AText) { return QString::fromLocal8Bit(AText.c_str()); }
inline std::string StdText(const QString& AText) { return AText.toLocal8Bit().toStdString(); }

}  // namespace morva

/*
 * Converts file paths between byte strings and QString so that bytes which are not UTF-8 survive
 * the round trip. PathText writes such bytes as lone surrogates, and PathBytes turns them back and
 * encodes the other characters with AppendUtf8.
 */
#include "app/qt_text.h"

#include <cstdint>

#include "common/text.h"

namespace morva {

namespace {

constexpr char16_t KeptByte = 0xdc00;  // + the byte (0x80 to 0xff)

// U+00E9 takes the two-byte branch: 0xc0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void AppendUtf8(std::string& AText, char32_t ACodePoint) {
    if (ACodePoint < 0x80) {
        AText += static_cast<char>(ACodePoint);
    } else if (ACodePoint < 0x800) {
        AText += static_cast<char>(0xc0 | (ACodePoint >> 6));
        AText += static_cast<char>(0x80 | (ACodePoint & 0x3f));
    } else if (ACodePoint < 0x10000) {
        AText += static_cast<char>(0xe0 | (ACodePoint >> 12));
        AText += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3f));
        AText += static_cast<char>(0x80 | (ACodePoint & 0x3f));
    } else {
        AText += static_cast<char>(0xf0 | (ACodePoint >> 18));
        AText += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3f));
        AText += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3f));
        AText += static_cast<char>(0x80 | (ACodePoint & 0x3f));
    }
}

}  // namespace

QString PathText(const std::string& APath) {
    QString text;
    text.reserve(static_cast<qsizetype>(APath.size()));
    for (std::size_t at = 0; at < APath.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(APath, at, codePoint);
        // Only one byte is kept before decoding is tried again, so valid text right after a bad
        // byte is still read. The byte E9 becomes U+DCE9.
        if (length == 0) {
            text += QChar(static_cast<char16_t>(KeptByte + static_cast<unsigned char>(APath[at])));
            ++at;
            continue;
        }
        text += QString::fromUcs4(reinterpret_cast<const char32_t*>(&codePoint), 1);
        at += length;
    }
    return text;
}

std::string PathBytes(const QString& APath) {
    std::string path;
    path.reserve(static_cast<std::size_t>(APath.size()));
    for (qsizetype i = 0; i < APath.size(); ++i) {
        const char16_t unit = APath[i].unicode();
        // Pairs must be tested before kept bytes: U+10080 is D800 DC80, and its second half alone
        // would look like the kept byte 80.
        if (QChar::isHighSurrogate(unit) && i + 1 < APath.size() && QChar::isLowSurrogate(APath[i + 1].unicode())) {
            AppendUtf8(path, QChar::surrogateToUcs4(unit, APath[i + 1].unicode()));
            ++i;
        } else if (unit >= KeptByte + 0x80 && unit <= KeptByte + 0xff) {
            path += static_cast<char>(unit - KeptByte);
        } else if (QChar::isSurrogate(unit)) {
            path += '?';  // half of a pair: no character at all
        } else {
            AppendUtf8(path, unit);
        }
    }
    return path;
}

}  // namespace morva

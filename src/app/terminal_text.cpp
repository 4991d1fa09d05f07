#include "app/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace morva {

namespace {

std::string Escape(const char* AFormat, unsigned AValue) {
    char text[8];
    std::snprintf(text, sizeof text, AFormat, AValue);
    return text;
}

// The length of the valid UTF-8 sequence at AText[AAt] of two bytes or more, and its code
// point; 0 when the byte starts none (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
std::size_t SequenceAt(std::string_view AText, std::size_t AAt, std::uint32_t& ACodePoint) {
    const auto lead = static_cast<unsigned char>(AText[AAt]);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        least = 0x80;
        ACodePoint = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        least = 0x800;
        ACodePoint = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        least = 0x10000;
        ACodePoint = lead & 0x07u;
    } else {
        return 0;
    }
    if (AText.size() - AAt < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(AText[AAt + i]);
        if ((next & 0xc0u) != 0x80) return 0;
        ACodePoint = (ACodePoint << 6) | (next & 0x3fu);
    }
    if (ACodePoint < least || ACodePoint > 0x10ffff || (ACodePoint >= 0xd800 && ACodePoint <= 0xdfff)) return 0;
    return length;
}

}  // namespace

std::string TerminalText(std::string_view AText) {
    std::string text;
    text.reserve(AText.size());
    for (std::size_t at = 0; at < AText.size();) {
        const auto byte = static_cast<unsigned char>(AText[at]);
        if (byte == '\r') {  // a line end, as CR LF or alone: never a return over the line shown
            text += '\n';
            at += AText.substr(at, 2) == "\r\n" ? 2 : 1;
            continue;
        }
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
                text += Escape("\\x%02x", byte);
            else
                text += static_cast<char>(byte);
            ++at;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = SequenceAt(AText, at, codePoint);
        if (length == 0) {
            text += Escape("\\x%02x", byte);
            ++at;
        } else if (codePoint <= 0x9f) {
            text += Escape("\\u%04x", codePoint);
            at += length;
        } else {
            text.append(AText.substr(at, length));
            at += length;
        }
    }
    return text;
}

}  // namespace morva

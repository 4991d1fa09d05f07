/*
 * Copies text one UTF-8 sequence at a time, replacing what could act as a terminal control with a
 * visible escape.
 */
#include "app/terminal_text.h"

#include <cstdint>
#include <cstdio>

#include "common/text.h"

namespace morva {

namespace {

std::string Escape(const char* AFormat, unsigned AValue) {
    char text[16];
    std::snprintf(text, sizeof text, AFormat, AValue);
    return text;
}

}  // namespace

std::string TerminalText(std::string_view AText) {
    std::string text;
    text.reserve(AText.size());
    for (std::size_t at = 0; at < AText.size();) {
        const auto byte = static_cast<unsigned char>(AText[at]);
        if (byte == '\r') {  // a line end, as CR LF or alone: never a return over the line shown
            text += '\n';
            // For a CR that ends the text, substr yields just that CR, so the comparison fails and
            // one byte is skipped.
            at += AText.substr(at, 2) == "\r\n" ? 2 : 1;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(AText, at, codePoint);
        // Length 0 means no valid sequence: one byte is escaped and decoding resumes at the next,
        // so E9 41 gives \xe9 and then A.
        if (length == 0 || (codePoint < 0x20 && byte != '\n') || codePoint == 0x7f) {
            text += Escape("\\x%02x", byte);
            ++at;
        } else if (codePoint >= 0x80 && codePoint <= 0x9f) {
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

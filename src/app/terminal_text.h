// Text on its way to a terminal. A server's replies and the names it lists are outside input:
// written raw, an escape sequence among them could retitle the terminal, clear its screen or
// move its cursor over what the run printed. Every control character is written as a visible
// escape instead, so that the line still shows what the server sent.
#pragma once

#include <string>
#include <string_view>

namespace morva {

// AText with its control characters written as escapes: a C0 character other than the line
// ends, and DEL, as "\x1b"; a C1 character (U+0080 to U+009F) as "\u009b"; a byte that is no
// part of valid UTF-8 as "\xe9" (a terminal reading 8-bit controls takes 0x9b for CSI). Valid
// UTF-8 text passes unchanged; a line end (LF, CR LF or a lone CR) is written as LF.
std::string TerminalText(std::string_view AText);

}  // namespace morva

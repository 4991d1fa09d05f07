/*
 * Runs TerminalText over a table of inputs and compares each result with the expected text:
 * printable characters and valid UTF-8 pass unchanged, line ends come out as a line feed, and
 * other control characters or malformed bytes come out as visible escapes.
 */
#include "app/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

TEST(TerminalText, ControlCharactersBecomeVisibleAndTextStaysAsItIs) {
    struct Case {
        const char* Name;
        std::string Text;
        std::string Shown;
    };
    // The NUL case passes its length, 8, because a string built from the bare literal would stop
    // at the NUL. Literals are split after \x9b because a hex escape takes in every hex digit that
    // follows, so the 3 and 1 of "31mb" would join it.
    const Case cases[] = {
        {"plain text", "220 Servidor pronto", "220 Servidor pronto"},
        {"UTF-8 kept", "relatório ação 文件 \xf0\x9f\x93\x81", "relatório ação 文件 \xf0\x9f\x93\x81"},
        {"line feed kept", "linha 1\nlinha 2", "linha 1\nlinha 2"},
        {"CR LF is a line end", "Socket Error # 111\r\nConnection refused.", "Socket Error # 111\nConnection refused."},
        {"a lone CR returns over nothing", "100%\rfalso", "100%\nfalso"},
        {"title sequence", "220 \x1b]0;pwned\x07", "220 \\x1b]0;pwned\\x07"},
        {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"NUL, tab, backspace, DEL", std::string("a\0b\tc\bd\x7f", 8), "a\\x00b\\x09c\\x08d\\x7f"},
        {"C1 CSI as UTF-8", "a\xc2\x9b" "31mb", "a\\u009b31mb"},
        {"C1 NEL as UTF-8", "\xc2\x85", "\\u0085"},
        {"first character past C1 kept", "\xc2\xa0", "\xc2\xa0"},
        {"raw 8-bit CSI", "a\x9b" "2Jb", "a\\x9b2Jb"},
        {"Latin-1 name", "caf\xe9.txt", "caf\\xe9.txt"},
        {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"sequence cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TerminalText(c.Text), c.Shown) << c.Name;
}

}  // namespace
}  // namespace morva

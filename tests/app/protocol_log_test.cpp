// The protocol log's entries: lines cut from logged data, masking, and the colour rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/protocol_log.h"

namespace morva {
namespace {

using Entries = std::vector<std::string>;

TEST(ProtocolLog, DataBecomesOneMaskedEntryPerLine) {
    struct Case {
        const char* Name;
        std::string Prefix;
        std::string Data;
        Entries Expected;
    };
    // The masks need the exact upper-case word and its space: "USER alice" becomes "USER Ok", but
    // "user alice" and "USERalice" pass unchanged. The rows "USER", "CWD" and "25" are shorter
    // than what is looked for and must come through whole.
    const std::vector<Case> cases = {
        {"two replies in one block", "<<- ", "220 hello\r\n200 ok\r\n", {"<<- 220 hello", "<<- 200 ok"}},
        {"empty line", "<<- ", "\r\n", {"<<- "}},
        {"empty data", "<<- ", "", {}},
        {"no line end", "->> ", "NOOP", {"->> NOOP"}},
        {"ends right after CR", "<<- ", "226 done\r", {"<<- 226 done"}},
        {"block starting with the LF of a split line end", "<<- ", "\n226 done\r\n", {"<<- \n226 done"}},
        {"CR alone separates", "<<- ", "a\rb\r\n", {"<<- a", "<<- b"}},
        {"LF alone does not", "<<- ", "a\nb\r\n", {"<<- a\nb"}},
        {"user", "->> ", "USER alice\r\n", {"->> USER Ok"}},
        {"password", "->> ", "PASS s3cret\r\n", {"->> PASS Ok"}},
        {"directory", "->> ", "CWD /httpdocs\r\n", {"->> Diretorio Ok"}},
        {"250 and 257", "<<- ", "250 CWD ok\r\n257 \"/x\" created\r\n",
         {"<<- Alteracao de diretorio", "<<- Alteracao de diretorio"}},
        {"multi-line 250", "<<- ", "250-first\r\n continued\r\n250 last\r\n",
         {"<<- Alteracao de diretorio", "<<-  continued", "<<- Alteracao de diretorio"}},
        {"lower-case user", "->> ", "user alice\r\n", {"->> user alice"}},
        {"USER without space", "->> ", "USERalice\r\n", {"->> USERalice"}},
        {"too short to match", "->> ", "USER\r\nCWD\r\n25\r\n", {"->> USER", "->> CWD", "->> 25"}},
        {"other lines unchanged", "<<- ", "331 User alice OK\r\n", {"<<- 331 User alice OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ProtocolLogEntries(c.Prefix, c.Data), c.Expected);
    }
}

// The position of ">>" decides, not the kind of line: in "->> USER Ok" it stands at index 1, so
// the entry counts as sent, while at index 0 or absent it doesn't. A reply with ">>" inside its
// text therefore counts as sent too.
TEST(ProtocolLog, SentEntriesAreTheOnesWithALaterDoubleArrow) {
    struct Case {
        std::string Entry;
        bool Sent;
    };
    for (const Case& c : std::vector<Case>{{"->> USER Ok", true},
                                           {"<<- 220 hi", false},
                                           {"Connected.", false},
                                           {">>starts with it", false},
                                           {"status >> with arrows", true},
                                           {"<<- reply with >> inside", true},
                                           {"", false}}) {
        EXPECT_EQ(DrawnAsSent(c.Entry), c.Sent) << c.Entry;
    }
}

}  // namespace
}  // namespace morva

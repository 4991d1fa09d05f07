/*
 * Checks how raw reply lines turn into a numeric code, a text code and text lines, and how such a
 * record is changed, cleared and copied. The parsing cases form a table that runs through one
 * parameterized test, which parses each input over an already filled record. The remaining tests
 * use the setters, where one code may update the other, and Assign, which takes both codes as they
 * are. Replies can be assigned only among themselves; another kind of object is refused in both
 * directions.
 */
#include "net/core/reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/exception.h"

namespace morva {
namespace {

using Lines = std::vector<std::string>;

// One row of the parsing table. Name also becomes the end of the test's name, so it must be unique
// and consist of letters and digits.
struct ParseCase {
    const char* Name;
    Lines Input;
    std::string TextCode;
    std::int32_t NumericCode;
    Lines Text;
};

// GoogleTest finds this function through the argument's type and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ParseCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class ParseReplyTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseReplyTest, BuildsCodeAndTextFromRawLines) {
    const ParseCase& c = GetParam();
    // Every case starts from a filled record, so a leftover would show.
    TIdRFCReply reply;
    reply.ParseReply({"550 old reply", "550 more"});

    reply.ParseReply(c.Input);

    EXPECT_EQ(reply.TextCode(), c.TextCode);
    EXPECT_EQ(reply.NumericCode(), c.NumericCode);
    EXPECT_EQ(reply.Text(), c.Text);
    EXPECT_EQ(reply.Lines(), c.Input);  // whole, for replies whose lines carry more than text
}

// The first three characters, trimmed, are the code, the fourth is dropped and the text starts at
// the fifth. So "12- text" has the code "12-", which is no number and gives 0, and the text
// "text", while "\t42 answer" gives 42 and "answer". The empty list must wipe the old 550 reply
// completely.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReplyTest,
    testing::Values(
        ParseCase{"SingleLine", {"220 Service ready"}, "220", 220, {"Service ready"}},
        ParseCase{"MultiLine", {"220-first", "220-second", "220 last"}, "220", 220, {"first", "second", "last"}},
        ParseCase{"MiddleLineWithoutCode", {"230-Hello", "This is text", "230 Done"}, "230", 230,
                  {"Hello", " is text", "Done"}},
        ParseCase{"ShortLastLine", {"211-status", "211"}, "211", 211, {"status", ""}},
        ParseCase{"CodeOnly", {"200"}, "200", 200, {""}},
        ParseCase{"NotANumber", {"abc def"}, "abc", 0, {"def"}},
        ParseCase{"ShorterThanFourCharacters", {"22"}, "22", 22, {""}},
        ParseCase{"FourCharactersEndingInDash", {"999-"}, "999", 999, {""}},
        ParseCase{"DashOnlyDroppedAsFourthCharacter", {"12- text"}, "12-", 0, {"text"}},
        ParseCase{"CodeTrimmedOfSpacesAndControls", {"\t42 answer"}, "42", 42, {"answer"}},
        ParseCase{"BlankCodeLeavesNumericCodeZero", {"    tail"}, "", 0, {"tail"}},
        ParseCase{"EmptyList", {}, "", 0, {}}),
    [](const testing::TestParamInfo<ParseCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(RFCReplyTest, NewRecordAndClearReplyAreEmpty) {
    TIdRFCReply reply;
    EXPECT_EQ(reply.NumericCode(), 0);
    EXPECT_EQ(reply.TextCode(), "");
    EXPECT_TRUE(reply.Text().empty());

    // Filled first, so that clearing has something to remove, the raw lines included.
    reply.ParseReply({"220-a", "220 b"});
    reply.ClearReply();
    EXPECT_EQ(reply.NumericCode(), 0);
    EXPECT_EQ(reply.TextCode(), "");
    EXPECT_TRUE(reply.Text().empty());
    EXPECT_TRUE(reply.Lines().empty());
}

// Zero and negative numbers are stored but leave the text code at "226", so the two codes of a
// record may disagree.
TEST(RFCReplyTest, NumericCodeSetterDerivesTextCodeOnlyAboveZero) {
    TIdRFCReply reply;
    reply.SetNumericCode(226);
    EXPECT_EQ(reply.TextCode(), "226");

    reply.SetNumericCode(0);
    EXPECT_EQ(reply.NumericCode(), 0);
    EXPECT_EQ(reply.TextCode(), "226");

    reply.SetNumericCode(-5);
    EXPECT_EQ(reply.NumericCode(), -5);
    EXPECT_EQ(reply.TextCode(), "226");
}

TEST(RFCReplyTest, TextCodeSetterDerivesNumericCodeOnlyWhenNotEmpty) {
    TIdRFCReply reply;
    reply.SetTextCode("331");
    EXPECT_EQ(reply.NumericCode(), 331);

    // An empty text code is stored without touching the number, which stays 331. Text that is not
    // a number, like "x1" below, does reset it to 0.
    reply.SetTextCode("");
    EXPECT_EQ(reply.TextCode(), "");
    EXPECT_EQ(reply.NumericCode(), 331);

    reply.SetTextCode("x1");
    EXPECT_EQ(reply.TextCode(), "x1");
    EXPECT_EQ(reply.NumericCode(), 0);
}

TEST(RFCReplyTest, SetTextCopiesTheLines) {
    TIdRFCReply reply;
    Lines lines{"one", "two"};
    reply.SetText(lines);
    lines[0] = "changed";
    lines.push_back("three");
    EXPECT_EQ(reply.Text(), (Lines{"one", "two"}));
}

TEST(RFCReplyTest, AssignCopiesIndependentlyOfTheSource) {
    TIdRFCReply source;
    source.ParseReply({"250-first", "250 second"});
    TIdRFCReply copy;
    // The target starts with four lines against the source's two, so lines left over from it would
    // show after the copy.
    copy.ParseReply({"500-x", "y", "z", "500 w"});

    copy.Assign(source);
    source.ParseReply({"421 bye"});
    source.SetText({"other"});

    EXPECT_EQ(copy.NumericCode(), 250);
    EXPECT_EQ(copy.TextCode(), "250");
    EXPECT_EQ(copy.Text(), (Lines{"first", "second"}));
    EXPECT_EQ(copy.Lines(), (Lines{"250-first", "250 second"}));
}

TEST(RFCReplyTest, AssignStoresCodesWithoutDerivingOneFromTheOther) {
    TIdRFCReply source;
    source.SetTextCode("200");
    source.SetNumericCode(-1);  // leaves TextCode "200"

    TIdRFCReply copy;
    copy.Assign(source);

    // Through the setters the text code would have turned the number back into 200.
    EXPECT_EQ(copy.NumericCode(), -1);
    EXPECT_EQ(copy.TextCode(), "200");
}

// An Assign that emptied its target before copying would lose the reply here, as source and target
// are the same object.
TEST(RFCReplyTest, AssignToItselfKeepsTheContent) {
    TIdRFCReply reply;
    reply.ParseReply({"230 Logged in"});
    reply.Assign(reply);
    EXPECT_EQ(reply.NumericCode(), 230);
    EXPECT_EQ(reply.Text(), (Lines{"Logged in"}));
}

// A second kind of TPersistent that adds nothing of its own. Its class name is part of the
// expected error message, so renaming it breaks the test.
class TOtherPersistent : public TPersistent {};

TEST(RFCReplyTest, AssignBetweenReplyAndOtherKindsIsRefused) {
    TIdRFCReply reply;
    reply.ParseReply({"220 ready"});
    TOtherPersistent other;

    try {
        other.Assign(reply);
        FAIL() << "assigning a reply into another kind was accepted";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TIdRFCReply to a TOtherPersistent.");
    }
    EXPECT_THROW(reply.Assign(other), EConvertError);
    // The refused assignment must not have changed the reply.
    EXPECT_EQ(reply.NumericCode(), 220);
    EXPECT_EQ(reply.Text(), (Lines{"ready"}));
}

}  // namespace
}  // namespace morva

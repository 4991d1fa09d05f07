// The text helpers and the small conversions next to them.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/exception.h"

namespace morva {
namespace {

// --- SplitHead ---------------------------------------------------------------------------

TEST(SplitHeadTest, TakesADottedAddressApartFieldByField) {
    std::string source = "10.20.30.40";
    // The call returns what stands before the first delimiter and cuts that part and the delimiter
    // off the source, so repeated calls on one string walk through its fields.
    EXPECT_EQ(SplitHead(source, "."), "10");
    EXPECT_EQ(source, "20.30.40");
    EXPECT_EQ(SplitHead(source, "."), "20");
    EXPECT_EQ(SplitHead(source, "."), "30");
    EXPECT_EQ(source, "40");
    // No dot is left, so the whole rest is the field and the source ends empty. The caller's loop
    // can stop on that.
    EXPECT_EQ(SplitHead(source, "."), "40");
    EXPECT_EQ(source, "");
    // Once empty it stays empty.
    EXPECT_EQ(SplitHead(source, "."), "");
    EXPECT_EQ(source, "");
}

TEST(SplitHeadTest, MissingDelimiterReturnsAllAndEmptiesTheSource) {
    std::string source = "no delimiter here";
    EXPECT_EQ(SplitHead(source, ","), "no delimiter here");
    EXPECT_EQ(source, "");
}

// The third argument turns the cutting off. It also covers the case without a delimiter, where the
// default would have emptied the source.
TEST(SplitHeadTest, WithoutRemoveTheSourceStays) {
    std::string source = "a,b";
    EXPECT_EQ(SplitHead(source, ",", false), "a");
    EXPECT_EQ(source, "a,b");
    std::string none = "abc";
    EXPECT_EQ(SplitHead(none, ";", false), "abc");
    EXPECT_EQ(none, "abc");
}

TEST(SplitHeadTest, MultiCharacterDelimiterIsRemovedWhole) {
    std::string source = "a::b";
    // The cut is as long as the delimiter, here two bytes; cutting one would leave ":b".
    EXPECT_EQ(SplitHead(source, "::"), "a");
    EXPECT_EQ(source, "b");
}

TEST(SplitHeadTest, DelimiterAtTheEdges) {
    std::string leading = ",x";
    EXPECT_EQ(SplitHead(leading, ","), "");
    EXPECT_EQ(leading, "x");
    std::string trailing = "x,";
    // "x," gives the same result and the same empty source as "x" would, so a caller cannot tell
    // from them whether a final delimiter was there.
    EXPECT_EQ(SplitHead(trailing, ","), "x");
    EXPECT_EQ(trailing, "");
    // Neighbouring delimiters are not merged: after "1" the source is ",2", which gives an empty
    // field and leaves "2".
    std::string empties = "1,,2";
    EXPECT_EQ(SplitHead(empties, ","), "1");
    EXPECT_EQ(SplitHead(empties, ","), "");
    EXPECT_EQ(SplitHead(empties, ","), "2");
}

TEST(SplitHeadTest, PassiveReplyNumbersSplitAtCommas) {
    std::string numbers = "127,0,0,1,195,80";
    std::vector<std::string> parts;
    // Only five commas stand between the six numbers, so the sixth call takes the rest and empties
    // the string. In a passive reply the last two numbers form the port: 195 * 256 + 80 = 50000.
    for (int i = 0; i < 6; ++i) parts.push_back(SplitHead(numbers, ","));
    EXPECT_EQ(parts, (std::vector<std::string>{"127", "0", "0", "1", "195", "80"}));
    EXPECT_EQ(numbers, "");
}

TEST(SplitHeadTest, CaseInsensitiveFindsTheDelimiterInAnyCase) {
    std::string source = "userATsiteathost";
    // The fourth argument says whether letter case counts. With false, "at" matches the earlier
    // "AT"; with true, the search passes over it and stops at the "at" before "host".
    EXPECT_EQ(SplitHead(source, "at", true, false), "user");
    EXPECT_EQ(source, "siteathost");
    std::string sensitive = "userATsiteathost";
    EXPECT_EQ(SplitHead(sensitive, "at", true, true), "userATsite");
    EXPECT_EQ(sensitive, "host");
}

TEST(SplitHeadTest, ZeroByteDelimiter) {
    // The length is given because a string built from the bare literal would end at the zero byte
    // and hold only "ab".
    std::string source("ab\0cd", 5);
    EXPECT_EQ(SplitHead(source, std::string(1, '\0'), true, false), "ab");
    EXPECT_EQ(source, "cd");
}

// --- FindText ------------------------------------------------------------------------------

TEST(FindTextTest, OneBasedFirstOccurrence) {
    // Positions count from 1, so 0 is free to mean "not found". For a one-byte match the result is
    // also the zero-based index of the byte after it.
    EXPECT_EQ(FindText("(", "227 Entering Passive Mode (127,0,0,1,4,1)"), 27);
    EXPECT_EQ(FindText("a", "abcabc"), 1);
    EXPECT_EQ(FindText("bc", "abcabc"), 2);
    EXPECT_EQ(FindText("abcabc", "abcabc"), 1);
    EXPECT_EQ(FindText("c", "abcabc"), 3);
    EXPECT_EQ(FindText("x", "abcabc"), 0);
    EXPECT_EQ(FindText("abcabcd", "abcabc"), 0);
    // An empty text counts as not found, unlike std::string::find, which would report a match at
    // the start.
    EXPECT_EQ(FindText("", "abc"), 0);
    EXPECT_EQ(FindText("a", ""), 0);
    // Exact comparison.
    EXPECT_EQ(FindText("B", "abc"), 0);
}

TEST(FindTextTest, Utf8BytesDoNotMatchInsideACharacter) {
    // "\xC2\xA9" (©) is found as a whole character, not at the A9 that ends "é" (C3 A9).
    const std::string text = "Transmiss\xC3\xA3o \xC3\xA9 \xC2\xA9";
    // The text has 18 bytes and the sign takes the last two, so it starts at 17. A match on A9
    // alone would have hit byte 15, inside "é".
    EXPECT_EQ(FindText("\xC2\xA9", text), static_cast<int>(text.size()) - 1);
    // Positions are bytes, not characters: "ã" takes two, so the "o" after it is byte 12 although
    // it is the 11th character.
    EXPECT_EQ(FindText("o", text), 12);
}

// --- FindLast ------------------------------------------------------------------------------

TEST(FindLastTest, LastSpaceOfAPassiveReply) {
    const std::string reply = "227 Entering Passive Mode 127,0,0,1,195,80";
    int position = FindLast(" ", reply);
    // ASSERT ends the test here on a wrong position, since the substr below depends on it. The
    // one-based 26 of the blank is the zero-based index of the first digit after it.
    ASSERT_EQ(position, 26);
    EXPECT_EQ(reply.substr(position), "127,0,0,1,195,80");
    EXPECT_EQ(FindLast(" ", reply, -1), 26);
}

TEST(FindLastTest, StartIsTheLastPositionAtOrBeforeWhichToMatch) {
    const std::string text = "ab ab ab";
    // "ab" begins at 1, 4 and 7. The start limits where a match begins, not where it ends: start 4
    // still takes the match covering 4 and 5, while start 3 falls back to 1.
    EXPECT_EQ(FindLast("ab", text), 7);
    EXPECT_EQ(FindLast("ab", text, 7), 7);
    EXPECT_EQ(FindLast("ab", text, 6), 4);
    EXPECT_EQ(FindLast("ab", text, 4), 4);
    EXPECT_EQ(FindLast("ab", text, 3), 1);
    EXPECT_EQ(FindLast("ab", text, 1), 1);
}

TEST(FindLastTest, StartBeyondTheTextIsLoweredToWhereTheTextStillFits) {
    const std::string text = "xxabxx";
    // "xx" fits last at 5; any start beyond behaves as start 5.
    EXPECT_EQ(FindLast("xx", text, 6), 5);
    // Six bytes hold a two-byte text last at 6 - 2 + 1 = 5, so a start of 100 is lowered to 5 and
    // is no error.
    EXPECT_EQ(FindLast("xx", text, 100), 5);
    EXPECT_EQ(FindLast("ab", text, 100), 3);
    // A start right at the end for a one-character text is the last character.
    EXPECT_EQ(FindLast("x", text, 6), 6);
    // Never reads past the end: a text matching only with bytes beyond is not found.
    EXPECT_EQ(FindLast("xxy", text, 100), 0);
}

TEST(FindLastTest, StartBelowOneFindsNothing) {
    // Zero and the negative numbers below -1 leave no position to match at; they are not lifted to
    // 1, where "a" would be found.
    EXPECT_EQ(FindLast("a", "aaa", 0), 0);
    EXPECT_EQ(FindLast("a", "aaa", -2), 0);
    EXPECT_EQ(FindLast("a", "aaa", -100), 0);
    // Only -1 means "the end".
    EXPECT_EQ(FindLast("a", "aaa", -1), 3);
}

TEST(FindLastTest, IgnoresLetterCase) {
    // Letter case is ignored here, whereas FindText compares exactly. Swapping one for the other
    // changes what is found, not just which occurrence.
    EXPECT_EQ(FindLast("MODE", "227 entering passive mode (1,2,3,4,5,6)"), 22);
    EXPECT_EQ(FindLast("mode", "MODE mode MoDe"), 11);
    EXPECT_EQ(FindLast("[", "a[b[c"), 4);
    // Non-letters are not folded: "@" (0x40) is not "`" (0x60).
    EXPECT_EQ(FindLast("@", "`"), 0);
}

TEST(FindLastTest, TextLongerThanTheSearchedOne) {
    // The last fitting start would be 3 - 4 + 1 = 0, which is below the first position, so nothing
    // is compared.
    EXPECT_EQ(FindLast("abcd", "abc"), 0);
    EXPECT_EQ(FindLast("a", ""), 0);
}

// --- FindInBlock ---------------------------------------------------------------------------

TEST(FindInBlockTest, FindsAOneByteTextInTheLastByte) {
    // The array has no closing zero byte; the size passed with it is the only end the search has.
    const char block[] = {'a', 'b', 'c', '\n'};
    // A match may end exactly at the block's end. A loop that stopped one byte early would miss
    // this line feed.
    EXPECT_EQ(FindInBlock("\n", block, 4), 4);
    EXPECT_EQ(FindInBlock("a", block, 4), 1);
}

TEST(FindInBlockTest, DoesNotMatchBeyondTheBlock) {
    // The memory goes on with "\r\n", but the block is only "abc\r".
    const char memory[] = {'a', 'b', 'c', '\r', '\n'};
    // Size 4 cuts between CR and LF, so the pair is reported only once the block includes byte 5.
    // A reader filling a buffer piece by piece relies on this.
    EXPECT_EQ(FindInBlock("\r\n", memory, 4), 0);
    EXPECT_EQ(FindInBlock("\n", memory, 4), 0);
    EXPECT_EQ(FindInBlock("\r\n", memory, 5), 4);
    EXPECT_EQ(FindInBlock("c\r", memory, 4), 3);
}

TEST(FindInBlockTest, EmptyTextOrTextLongerThanTheBlock) {
    const char block[] = {'a', 'b'};
    EXPECT_EQ(FindInBlock("", block, 2), 0);
    EXPECT_EQ(FindInBlock("abc", block, 2), 0);
    EXPECT_EQ(FindInBlock("ab", block, 2), 1);
    EXPECT_EQ(FindInBlock("a", block, 0), 0);
    // A size of zero or below means an empty block, and with size 0 even a null pointer is
    // accepted.
    EXPECT_EQ(FindInBlock("a", block, -1), 0);
    EXPECT_EQ(FindInBlock("a", nullptr, 0), 0);
}

TEST(FindInBlockTest, FirstOccurrenceAndZeroBytes) {
    const char block[] = {'x', '\0', 'y', '\n', 'z', '\n'};
    EXPECT_EQ(FindInBlock("\n", block, 6), 4);
    // The view gets its length explicitly, as "\0y" taken as a C string would be empty. In the
    // block a zero byte is data like the others.
    EXPECT_EQ(FindInBlock(std::string_view("\0y", 2), block, 6), 2);
    // A partial first-byte match that fails on a later byte goes on searching.
    const char repeat[] = {'a', 'a', 'b'};
    // At position 1 the first "a" fits but the second byte does not; the search has to resume at
    // 2, not after the compared bytes.
    EXPECT_EQ(FindInBlock("ab", repeat, 3), 2);
}

// --- IsMainThread --------------------------------------------------------------------------

TEST(IsMainThreadTest, TrueOnTheMainThreadFalseOnAnother) {
    EXPECT_TRUE(IsMainThread());
    // Starting as true makes the final check meaningful: it passes only if the thread ran and
    // wrote false.
    bool onOther = true;
    std::thread other([&] { onOther = IsMainThread(); });
    // The join comes before the read, so the write has finished and the captured variable is no
    // longer shared.
    other.join();
    EXPECT_FALSE(onOther);
}

// --- Format --------------------------------------------------------------------------------

TEST(FormatTest, FillsPlaceholdersInOrder) {
    EXPECT_EQ(Format("Socket Error # %d\r\n%s", 10061, "Connection refused."),
              "Socket Error # 10061\r\nConnection refused.");
    EXPECT_EQ(Format("Invalid Port Range (%d - %d)", 6000, 5000), "Invalid Port Range (6000 - 5000)");
    // "%s" takes a std::string, a string_view or a character pointer.
    EXPECT_EQ(Format("%s is not a valid service.", std::string("ftpx")), "ftpx is not a valid service.");
    EXPECT_EQ(Format("File \"%s\" not found", std::string_view("a b")), "File \"a b\" not found");
    EXPECT_EQ(Format("no placeholders"), "no placeholders");
    EXPECT_EQ(Format("%s", ""), "");
}

TEST(FormatTest, IntegersOfEveryWidthAndSign) {
    EXPECT_EQ(Format("%d", -5), "-5");
    EXPECT_EQ(Format("%d", std::int16_t{-32768}), "-32768");
    // 5368709120 is 5 * 2^30 and needs more than 32 bits, so the value must not pass through an
    // int on its way.
    EXPECT_EQ(Format("%d", std::int64_t{5368709120}), "5368709120");
    // An unsigned argument keeps its sign-free value; squeezed into 32 signed bits it would print
    // as -1.
    EXPECT_EQ(Format("%d", std::uint32_t{4294967295u}), "4294967295");
    EXPECT_EQ(Format("%d", std::numeric_limits<std::int32_t>::min()), "-2147483648");
}

TEST(FormatTest, PercentPercentIsOnePercent) {
    EXPECT_EQ(Format("100%%"), "100%");
    EXPECT_EQ(Format("%d%% done", 50), "50% done");
    // The pair "%%" is consumed first, so the "d" after it is plain text and the argument goes to
    // the second "%d".
    EXPECT_EQ(Format("%%d %d", 1), "%d 1");
}

TEST(FormatTest, ExtraArgumentsAreIgnored) {
    // Surplus arguments are not even checked for type: "three" has no placeholder and does no
    // harm.
    EXPECT_EQ(Format("%d", 1, 2, "three"), "1");
    EXPECT_EQ(Format("plain", 1), "plain");
}

TEST(FormatTest, MissingOrMismatchedArgumentsRaise) {
    // Raised are, in turn, too few arguments, text for a number, a number for text, an unknown
    // placeholder letter and a lone percent sign at the end. Nothing is converted silently.
    EXPECT_THROW(Format("%d - %d", 1), EConvertError);
    EXPECT_THROW(Format("%d", "text"), EConvertError);
    EXPECT_THROW(Format("%s", 5), EConvertError);
    EXPECT_THROW(Format("%x", 5), EConvertError);
    EXPECT_THROW(Format("50%"), EConvertError);
}

// --- Trim, UpperCase, StrToIntDef ----------------------------------------------------------

TEST(TrimTest, RemovesControlCharactersAndBlanksAtBothEnds) {
    EXPECT_EQ(Trim("  a b \r\n"), "a b");
    // Bytes from 0x01 to 0x1F go just like blanks, but only at the ends; the blank inside "a b"
    // above stays.
    EXPECT_EQ(Trim("\t\x01x\x1f"), "x");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim(" \r\n "), "");
    EXPECT_EQ(Trim("x"), "x");
    // Bytes above 127 (UTF-8) stay.
    EXPECT_EQ(Trim(" \xC3\xA9 "), "\xC3\xA9");
}

TEST(OneLineTest, AMultiLineReplyBecomesOneLineWithoutItsFinalStop) {
    // Runs of line breaks and blanks shrink to one blank, and stops and blanks at the end go. A
    // stop inside stays, as after "Timeout", and a text of nothing else becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"550 No such file.\r\n", "550 No such file"},
        {"421 Timeout.\r\n421 Bye.", "421 Timeout. 421 Bye"},
        {"  a  \n\n  b ...  ", "a b"},
        {"Read Timeout", "Read Timeout"},
        {"\r\n. \n", ""},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(OneLine(text), line) << text;
}

TEST(UpperCaseTest, OnlyTheLettersAToZ) {
    EXPECT_EQ(UpperCase("localhost"), "LOCALHOST");
    // "`" and "{" are the bytes just before "a" and just after "z", so they catch a range check
    // that is off by one.
    EXPECT_EQ(UpperCase("LocalHost-1_@`{"), "LOCALHOST-1_@`{");
    EXPECT_EQ(UpperCase("\xC3\xA9"), "\xC3\xA9");
}

TEST(StrToIntDefTest, PlainDecimalWithOptionalSign) {
    // The default differs from the expected number, so a parse that failed cannot pass for one
    // that worked.
    EXPECT_EQ(StrToIntDef("21", -1), 21);
    EXPECT_EQ(StrToIntDef("+21", -1), 21);
    EXPECT_EQ(StrToIntDef("-21", 0), -21);
    EXPECT_EQ(StrToIntDef("007", -1), 7);
    EXPECT_EQ(StrToIntDef("2147483647", -1), 2147483647);
    // The magnitude 2147483648 does not fit a positive 32-bit integer, so reading the digits first
    // and negating afterwards needs a wider type.
    EXPECT_EQ(StrToIntDef("-2147483648", 0), std::numeric_limits<std::int32_t>::min());
}

TEST(StrToIntDefTest, AnythingElseGivesTheDefault) {
    EXPECT_EQ(StrToIntDef("", -1), -1);
    EXPECT_EQ(StrToIntDef("-", -1), -1);
    EXPECT_EQ(StrToIntDef("+", -1), -1);
    // The whole text has to be a number; leading digits are not taken on their own, and blanks are
    // not skipped, so such input needs Trim first.
    EXPECT_EQ(StrToIntDef("12a", -1), -1);
    EXPECT_EQ(StrToIntDef("a12", -1), -1);
    EXPECT_EQ(StrToIntDef(" 12", -1), -1);
    EXPECT_EQ(StrToIntDef("1 2", -1), -1);
    EXPECT_EQ(StrToIntDef("--1", -1), -1);
    // One beyond either limit gives the default; the value neither wraps around nor stops at the
    // limit.
    EXPECT_EQ(StrToIntDef("2147483648", -1), -1);
    EXPECT_EQ(StrToIntDef("-2147483649", 0), 0);
    EXPECT_EQ(StrToIntDef("99999999999999999999999", 256), 256);
}

}  // namespace
}  // namespace morva

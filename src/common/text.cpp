/*
 * Fills percent patterns from tagged arguments, searches and cuts byte strings, parses integers
 * and decodes UTF-8. The searches count from zero inside and add one on return, which leaves 0
 * free to mean a miss. FindLast, UpperCase and, when case is ignored, SplitHead fold letters
 * through UpperChar, which touches ASCII letters alone, so folded text keeps its length and its
 * UTF-8 bytes. IsMainThread is the one function whose result depends on more than its arguments.
 */
#include "common/text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "common/exception.h"
#include "common/main_thread.h"

namespace morva {

namespace {

char UpperChar(char AChar) { return AChar >= 'a' && AChar <= 'z' ? static_cast<char>(AChar - 'a' + 'A') : AChar; }

bool SameTextAscii(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (UpperChar(A[i]) != UpperChar(B[i])) return false;
    return true;
}

[[noreturn]] void FormatError(std::string_view APattern) {
    throw EConvertError("Format '" + std::string(APattern) + "' invalid or incompatible with argument");
}

}  // namespace

std::string FormatArgs(std::string_view APattern, const std::vector<TFormatArg>& AArgs) {
    std::string result;
    // Only a size estimate of 16 bytes per argument; longer results still grow as needed.
    result.reserve(APattern.size() + 16 * AArgs.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < APattern.size(); ++i) {
        char c = APattern[i];
        if (c != '%') {
            result += c;
            continue;
        }
        if (i + 1 >= APattern.size()) FormatError(APattern);
        char kind = APattern[++i];
        if (kind == '%') {
            result += '%';
            continue;
        }
        // The count is checked before next moves on, and FormatError does not return, so the index
        // below is in range.
        if ((kind != 'd' && kind != 's') || next >= AArgs.size()) FormatError(APattern);
        const TFormatArg& arg = AArgs[next++];
        // Signed and unsigned values stay apart so that one above the signed 64-bit maximum is not
        // printed as negative.
        if (kind == 'd') {
            if (arg.Kind() == TFormatArg::fkSigned)
                result += std::to_string(arg.Signed());
            else if (arg.Kind() == TFormatArg::fkUnsigned)
                result += std::to_string(arg.Unsigned());
            else
                FormatError(APattern);
        } else {
            if (arg.Kind() != TFormatArg::fkText) FormatError(APattern);
            result += arg.Text();
        }
    }
    return result;
}

int FindText(std::string_view ASubText, std::string_view AText) {
    if (ASubText.empty()) return 0;
    std::size_t pos = AText.find(ASubText);
    return pos == std::string_view::npos ? 0 : static_cast<int>(pos) + 1;
}

int FindLast(std::string_view ASubText, std::string_view AText, int AStart) {
    const auto length = static_cast<std::int64_t>(AText.size());
    const auto subLength = static_cast<std::int64_t>(ASubText.size());
    std::int64_t start = AStart == -1 ? length : AStart;
    // With "abcabc" and "BC" the start is min(6, 6 - 2 + 1) = 5, and position 5 matches. A longer
    // ASubText makes this zero or less, so the loop never runs; that needs signed arithmetic.
    start = std::min(start, length - subLength + 1);
    for (std::int64_t i = start; i >= 1; --i) {
        if (SameTextAscii(AText.substr(static_cast<std::size_t>(i - 1), ASubText.size()), ASubText))
            return static_cast<int>(i);
    }
    return 0;
}

int FindInBlock(std::string_view ASubText, const void* ABlock, int ALength) {
    const auto subLength = static_cast<int>(ASubText.size());
    if (subLength == 0 || subLength > ALength || ABlock == nullptr) return 0;
    const auto* block = static_cast<const char*>(ABlock);
    const char first = ASubText[0];
    for (int k = 0; k <= ALength - subLength; ++k) {
        // For a one-byte ASubText the memcmp length is 0, which counts as equal, so the first byte
        // alone decides.
        if (block[k] == first && std::memcmp(block + k + 1, ASubText.data() + 1, subLength - 1) == 0)
            return k + 1;
    }
    return 0;
}

std::string SplitHead(std::string& ASource, std::string_view ADelimiter, bool ARemove, bool ACaseSensitive) {
    int position;
    if (ADelimiter.size() == 1 && ADelimiter[0] == '\0') {
        // A zero byte: a plain byte-wise search whatever the case flag.
        std::size_t found = ASource.find('\0');
        position = found == std::string::npos ? 0 : static_cast<int>(found) + 1;
    } else if (ACaseSensitive) {
        position = FindText(ADelimiter, ASource);
    } else {
        // Folding keeps the length, so a position found in the folded copy is also valid in
        // ASource.
        position = FindText(UpperCase(ADelimiter), UpperCase(ASource));
    }
    // An empty delimiter also lands here, because FindText gives 0 for it.
    if (position == 0) {
        std::string result = ASource;
        if (ARemove) ASource.clear();
        return result;
    }
    // The head is copied before ASource is cut. For "a, b" and "," the position is 2: the head is
    // "a", and erasing 1 + 1 bytes leaves " b".
    std::string result = ASource.substr(0, static_cast<std::size_t>(position - 1));
    if (ARemove) ASource.erase(0, static_cast<std::size_t>(position - 1) + ADelimiter.size());
    return result;
}

std::string Trim(std::string_view AText) {
    std::size_t first = 0;
    std::size_t last = AText.size();
    while (first < last && static_cast<unsigned char>(AText[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(AText[last - 1]) <= 32) --last;
    return std::string(AText.substr(first, last - first));
}

std::string UpperCase(std::string_view AText) {
    std::string result(AText);
    for (char& c : result) c = UpperChar(c);
    return result;
}

std::int32_t StrToIntDef(std::string_view AText, std::int32_t ADefault) {
    if (AText.empty()) return ADefault;
    bool negative = false;
    std::size_t i = 0;
    if (AText[0] == '+' || AText[0] == '-') {
        negative = AText[0] == '-';
        i = 1;
    }
    // A sign without digits is not a number.
    if (i >= AText.size()) return ADefault;
    std::int64_t value = 0;
    for (; i < AText.size(); ++i) {
        char c = AText[i];
        if (c < '0' || c > '9') return ADefault;
        value = value * 10 + (c - '0');
        // Letting one past the maximum through keeps "-2147483648" valid; the same digits without
        // the minus fail the range check below. Leaving early also stops a long run of digits from
        // overflowing the 64-bit value.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return ADefault;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return ADefault;
    return static_cast<std::int32_t>(value);
}

std::string OneLine(std::string_view AText) {
    std::string line;
    for (const char c : AText) {
        const char put = c == '\r' || c == '\n' ? ' ' : c;
        // A space is added only after a non-space, which drops leading spaces and shortens runs;
        // tabs are kept. The loop after this removes every trailing stop and space, so a text of
        // stops alone becomes empty.
        if (put != ' ' || (!line.empty() && line.back() != ' ')) line += put;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
    return line;
}

// AAt must be less than the size of AText, as the lead byte is read unchecked. ACodePoint may hold
// a partial value when the result is 0.
std::size_t Utf8SequenceAt(std::string_view AText, std::size_t AAt, std::uint32_t& ACodePoint) {
    const auto lead = static_cast<unsigned char>(AText[AAt]);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        ACodePoint = lead;
        return 1;
    }
    // 0xc0 and 0xc1 are left out because they could only start overlong forms.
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
        // Each continuation byte adds six bits: e2 82 ac gives 2, then 130, then 8364 (U+20AC).
        ACodePoint = (ACodePoint << 6) | (next & 0x3fu);
    }
    // The lead byte alone cannot rule these out: e0 80 80 decodes to 0, below its least value
    // 0x800, and f4 90 80 80 to 0x110000.
    if (ACodePoint < least || ACodePoint > 0x10ffff || (ACodePoint >= 0xd800 && ACodePoint <= 0xdfff)) return 0;
    return length;
}

bool IsMainThread() { return std::this_thread::get_id() == MainThreadId(); }

}  // namespace morva

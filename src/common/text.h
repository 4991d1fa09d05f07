// Text helpers shared by the network layers: cutting protocol texts apart,
// finding text in texts and in received data, printf-like formatting, and the
// main-thread test. Texts are 8-bit strings (UTF-8 on Linux); positions are 1-based and
// 0 means "not found".
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morva {

// ---------------------------------------------------------------------------------------
// Format: the printf-like formatting of the platform, type-safe.
//
// The pattern's placeholders are filled in order: %d takes an integer argument (any
// integral type but bool), %s a text argument (std::string, std::string_view, const char*
// or a character array); %% gives one "%". Arguments left over are ignored. A missing
// argument, an argument of the wrong kind or any other placeholder raises EConvertError
// with "Format 'PATTERN' invalid or incompatible with argument" (a programming error).
// ---------------------------------------------------------------------------------------

// One argument of Format, taken without copying (it lives for the call).
class TFormatArg {
public:
    enum TKind { fkSigned, fkUnsigned, fkText };

    template <std::integral T>
        requires(!std::same_as<std::remove_cv_t<T>, bool>)
    TFormatArg(T AValue) {  // NOLINT: implicit on purpose
        if constexpr (std::is_signed_v<T>) {
            FKind = fkSigned;
            FSigned = static_cast<std::int64_t>(AValue);
        } else {
            FKind = fkUnsigned;
            FUnsigned = static_cast<std::uint64_t>(AValue);
        }
    }
    TFormatArg(std::string_view AText) : FKind(fkText), FText(AText) {}  // NOLINT
    TFormatArg(const std::string& AText) : FKind(fkText), FText(AText) {}  // NOLINT
    TFormatArg(const char* AText) : FKind(fkText), FText(AText ? AText : "") {}  // NOLINT

    TKind Kind() const { return FKind; }
    std::int64_t Signed() const { return FSigned; }
    std::uint64_t Unsigned() const { return FUnsigned; }
    std::string_view Text() const { return FText; }

private:
    TKind FKind = fkText;
    std::int64_t FSigned = 0;
    std::uint64_t FUnsigned = 0;
    std::string_view FText;
};

// The pattern filled with the arguments (see above).
std::string FormatArgs(std::string_view APattern, const std::vector<TFormatArg>& AArgs);

template <class... TArgs>
std::string Format(std::string_view APattern, const TArgs&... AArgs) {
    return FormatArgs(APattern, std::vector<TFormatArg>{TFormatArg(AArgs)...});
}

// ---------------------------------------------------------------------------------------
// Searching and splitting.
// ---------------------------------------------------------------------------------------

// Position of the first occurrence of ASubText in AText, or 0 (also for an empty
// ASubText). Exact byte-wise comparison: UTF-8, the 8-bit code page on Linux, never
// matches inside a character, so no code-page-aware search is needed.
int FindText(std::string_view ASubText, std::string_view AText);

// Position of the last occurrence of ASubText in AText at or before AStart, compared
// without regard to letter case (ASCII letters). AStart -1 means the length of AText; a
// start beyond the last position at which ASubText still fits is lowered to it; a start
// below 1 (other than -1) gives 0.
int FindLast(std::string_view ASubText, std::string_view AText, int AStart = -1);

// Position of the first occurrence of ASubText inside the ALength bytes at ABlock, or 0
// (also when ASubText is empty or longer than the block). Never reads beyond the block.
int FindInBlock(std::string_view ASubText, const void* ABlock, int ALength);

// Takes the text before the first ADelimiter off ASource and returns it. With ARemove,
// ASource becomes the text after the delimiter (or empty when the delimiter does not
// occur, the whole source being the result). With ACaseSensitive false the delimiter is
// found ignoring the case of the letters a to z.
std::string SplitHead(std::string& ASource, std::string_view ADelimiter, bool ARemove = true,
                      bool ACaseSensitive = true);

// ---------------------------------------------------------------------------------------
// Small conversions.
// ---------------------------------------------------------------------------------------

// AText without leading and trailing characters whose code is 32 or less.
std::string Trim(std::string_view AText);

// AText with the letters a to z turned into A to Z; every other byte unchanged.
std::string UpperCase(std::string_view AText);

// The value of AText when the whole text is a decimal integer with an optional sign
// ("+" or "-") that fits 32 bits; otherwise ADefault.
std::int32_t StrToIntDef(std::string_view AText, std::int32_t ADefault);

// AText on one line: each line end a space, each run of spaces one, no space at either end
// and no final stop ("550 No such file.\r\n" becomes "550 No such file").
std::string OneLine(std::string_view AText);

// The length of the valid UTF-8 sequence that starts at AText[AAt] (1 to 4), with its code
// point in ACodePoint; 0 when no valid sequence starts there (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a code point past U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view AText, std::size_t AAt, std::uint32_t& ACodePoint);

// ---------------------------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------------------------

// True when called on the thread that started the program.
bool IsMainThread();

}  // namespace morva

// One reply of a text-line protocol: a numeric code and one text per reply line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/component.h"

namespace morva {

class TIdRFCReply : public TPersistent {
public:
    // 0 when empty or when the code text is not a number.
    std::int32_t NumericCode() const { return FNumericCode; }
    // A value above 0 also sets TextCode to its decimal text.
    void SetNumericCode(std::int32_t AValue);

    // One entry per reply line: the line from its fifth character on.
    const std::vector<std::string>& Text() const { return FText; }
    void SetText(const std::vector<std::string>& AValue) { FText = AValue; }

    // The code as text, normally three digits. A non-empty value also sets NumericCode
    // to its integer value, or 0 when it is not a valid integer.
    const std::string& TextCode() const { return FTextCode; }
    void SetTextCode(const std::string& AValue);

    // The reply's lines as they were read (trimmed), code included: what a reply whose
    // lines carry more than text after a code (a list of features) is read from.
    const std::vector<std::string>& Lines() const { return FLines; }
    // NumericCode 0, Text, TextCode and Lines empty.
    void ClearReply();

    // Rebuilds the record from the raw reply lines: the code from the first line's first
    // four characters, trimmed, without a fourth '-'; each line's text from its fifth
    // character on.
    void ParseReply(const std::vector<std::string>& ALines);

protected:
    // Into another TIdRFCReply: cleared, then code, copied lines and code text stored
    // as they are. Any other target is refused with EConvertError.
    void AssignTo(TPersistent& ADest) const override;

private:
    std::int32_t FNumericCode = 0;
    std::vector<std::string> FText;
    std::string FTextCode;
    std::vector<std::string> FLines;
};

}  // namespace morva

/*
 * Holds one reply as number, code text, line texts and raw lines, with ParseReply filling them all
 * from the lines read. Each code setter writes the other form's field directly.
 */
#include "net/core/reply.h"

#include "common/text.h"

namespace morva {

void TIdRFCReply::SetNumericCode(std::int32_t AValue) {
    FNumericCode = AValue;
    if (AValue > 0) FTextCode = std::to_string(AValue);
}

void TIdRFCReply::SetTextCode(const std::string& AValue) {
    FTextCode = AValue;
    if (!AValue.empty()) FNumericCode = StrToIntDef(AValue, 0);
}

void TIdRFCReply::ClearReply() {
    FNumericCode = 0;
    FText.clear();
    FTextCode.clear();
    FLines.clear();
}

void TIdRFCReply::ParseReply(const std::vector<std::string>& ALines) {
    ClearReply();
    if (ALines.empty()) return;
    std::string code = Trim(std::string_view(ALines.front()).substr(0, 4));
    // "220-Hello" yields "220-" and loses the dash here; "220 Hello" was already trimmed to "220".
    if (code.size() == 4 && code[3] == '-') code.pop_back();
    SetTextCode(code);
    for (const std::string& line : ALines) FText.push_back(line.size() > 4 ? line.substr(4) : std::string());
    FLines = ALines;
}

void TIdRFCReply::AssignTo(TPersistent& ADest) const {
    auto* dest = dynamic_cast<TIdRFCReply*>(&ADest);
    if (!dest) {
        TPersistent::AssignTo(ADest);
        return;
    }
    if (dest == this) return;  // clearing first would lose the source
    dest->ClearReply();
    // Fields are copied without the setters, so a number and code text that disagree, as after
    // SetNumericCode(0), arrive unchanged.
    dest->FNumericCode = FNumericCode;
    dest->FText = FText;
    dest->FTextCode = FTextCode;
    dest->FLines = FLines;
}

}  // namespace morva

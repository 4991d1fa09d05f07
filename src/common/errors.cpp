#include "common/errors.h"

#include <cstring>

namespace morva {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX one fills the
// buffer and returns 0 on success.
[[maybe_unused]] std::string StrErrorResult(const char* AResult, const char*) { return AResult ? AResult : ""; }
[[maybe_unused]] std::string StrErrorResult(int AResult, const char* ABuffer) {
    return AResult == 0 ? ABuffer : "";
}

}  // namespace

std::string SystemErrorMessage(std::int32_t AErrorCode) {
    // The socket library's numbers are not errno values; the one the system passes to an
    // error of its own gets the socket library's text.
    if (AErrorCode == Id_WSANOTINITIALISED)
        return "Either the application has not called WSAStartup, or WSAStartup failed.";
    char buffer[256] = {};
    std::string text = StrErrorResult(::strerror_r(AErrorCode, buffer, sizeof buffer), buffer);
    if (text.empty()) text = "Unknown error " + std::to_string(AErrorCode);
    return text;
}

EIdWS2StubError::EIdWS2StubError(std::string AMessage) : EIdException(AMessage), FHeadline(std::move(AMessage)) {}

EIdWS2StubError::EIdWS2StubError(std::string AHeadline, std::int32_t ASystemErrorCode)
    : EIdWS2StubError(std::move(AHeadline), ASystemErrorCode,
                      ASystemErrorCode == 0 ? std::string() : SystemErrorMessage(ASystemErrorCode)) {}

EIdWS2StubError EIdWS2StubError::WithSystemText(std::string AHeadline, std::int32_t ASystemErrorCode,
                                                std::string ASystemErrorText) {
    return EIdWS2StubError(std::move(AHeadline), ASystemErrorCode, std::move(ASystemErrorText));
}

EIdWS2StubError::EIdWS2StubError(std::string AHeadline, std::int32_t ASystemErrorCode,
                                 std::string ASystemErrorText)
    : EIdException(ASystemErrorText.empty() ? AHeadline : AHeadline + ": " + ASystemErrorText),
      FSystemErrorCode(ASystemErrorCode),
      FSystemErrorText(std::move(ASystemErrorText)),
      FHeadline(std::move(AHeadline)) {}

}  // namespace morva

// The base error class, an error that carries its message text, and the conversion error.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace morva {

class Exception : public std::exception {
public:
    explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}

    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// Raised when a value cannot be converted: an object assigned from a source it cannot take,
// a Format pattern that does not fit its arguments, a text that is not a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace morva

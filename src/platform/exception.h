// The base error class of the platform: an error that carries its message text.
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

// Raised when an object is assigned from a source it cannot take.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace morva

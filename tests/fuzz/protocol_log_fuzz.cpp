// The log's masking fed any control data around a login: the password never appears in an
// entry.
#include <cstdint>
#include <string>

#include "app/protocol_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    const std::string secret = "Pw9-QxZ-secret";
    const std::string noise(reinterpret_cast<const char*>(AData), ASize);
    if (noise.find("Pw9") != std::string::npos) return -1;
    const std::size_t cut = ASize ? AData[0] % (ASize + 1) : 0;
    const std::string data = noise.substr(0, cut) + "\r\nPASS " + secret + "\r\n" + noise.substr(cut);
    for (const std::string& entry : morva::ProtocolLogEntries("->> ", data)) {
        if (entry.find(secret.substr(0, 8)) != std::string::npos) __builtin_trap();
    }
    return 0;
}

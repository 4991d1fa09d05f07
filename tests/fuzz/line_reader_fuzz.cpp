// The line reader fed arbitrary bytes with both actions for over-long lines: every line it
// returns is within the limit and holds no LF, and nothing is invented.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz/loopback_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 2 || ASize > 64 * 1024) return -1;
    const bool split = AData[1] & 1;
    const std::int32_t maxLength = AData[1] >> 1;  // 0 means no limit
    const std::string bytes = morva::fuzz::BytesOf(AData + 1, ASize - 1);
    morva::TIdTCPClient client(nullptr);
    client.SetMaxLineLength(maxLength);
    client.SetMaxLineAction(split ? morva::maSplit : morva::maException);
    morva::fuzz::Feed(client, bytes, morva::fuzz::ChunkOf(AData, ASize));
    std::string joined;
    for (;;) {
        std::string line;
        try {
            line = client.ReadTextLine();
        } catch (const morva::EIdReadLnMaxLineLengthExceeded&) {
            if (split) __builtin_trap();  // splitting never raises
            return 0;
        } catch (const morva::EIdException&) {
            break;  // the connection ended
        }
        if (line.find('\n') != std::string::npos) __builtin_trap();
        if (maxLength != 0 && static_cast<std::int32_t>(line.size()) > maxLength) __builtin_trap();
        joined += line;
    }
    if (joined.size() > bytes.size()) __builtin_trap();  // nothing invented
    return 0;
}

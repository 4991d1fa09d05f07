// The reply reader fed a server's bytes: replies are read until the connection ends; every
// outcome is a reply or an error of the library, never a crash, a hang or an endless reply.
#include <cstdint>

#include "common/errors.h"
#include "fuzz/loopback_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize > 64 * 1024) return -1;
    morva::TIdTCPClient client(nullptr);
    morva::fuzz::Feed(client, morva::fuzz::BytesOf(AData, ASize), morva::fuzz::ChunkOf(AData, ASize));
    for (int replies = 0; replies < 10000; ++replies) {
        try {
            client.ReadReply({});
            const auto& reply = client.LastReply();
            if (reply.Text().empty()) __builtin_trap();  // a reply has at least one line
        } catch (const morva::EIdException&) {
            break;
        }
    }
    return 0;
}

// A 229 reply with arbitrary text: the extended passive port is either refused with the
// invalid passive reply error, or a port 1..65535 on the server the client talks to.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "ftp/ftp_client.h"
#include "fuzz/loopback_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize > 4096) return -1;
    std::string text = morva::fuzz::BytesOf(AData, ASize);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';  // one reply line
    morva::TIdFTP ftp(nullptr);
    ftp.SetPassive(true);
    morva::fuzz::Feed(ftp, "229 " + text + "\r\n", morva::fuzz::ChunkOf(AData, ASize));
    std::string ip;
    int port = 0;
    try {
        ftp.EnterExtendedPassiveMode(ip, port);
    } catch (const morva::EIdProtocolReplyError&) {
        return 0;
    } catch (const morva::EIdException&) {
        return 0;  // the reply was not a 229 after all (an over-long line, say)
    }
    if (port < 1 || port > 65535 || ip != "127.0.0.1") __builtin_trap();
    return 0;
}

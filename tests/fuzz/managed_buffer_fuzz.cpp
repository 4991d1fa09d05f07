// The connection's input buffer under any sequence of its operations, checked against a
// plain string model of the unread bytes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "net/core/buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    morva::TIdManagedBuffer buffer;
    std::string model;  // the unread bytes
    for (std::size_t i = 0; i + 1 < ASize; i += 2) {
        const std::uint8_t op = AData[i] % 7;
        const std::int64_t n = AData[i + 1];
        try {
            switch (op) {
                case 0: {  // append n bytes
                    const std::string bytes(static_cast<std::size_t>(n), static_cast<char>('a' + i % 26));
                    buffer.Append(bytes.data(), n);
                    model += bytes;
                    break;
                }
                case 1:  // take n bytes
                    if (buffer.TakeBytes(n) != model.substr(0, static_cast<std::size_t>(n))) __builtin_trap();
                    model.erase(0, static_cast<std::size_t>(n));
                    break;
                case 2:  // skip n bytes, the consumed front grows
                    buffer.SkipBytes(n);
                    model.erase(0, static_cast<std::size_t>(n));
                    break;
                case 3:
                    buffer.PackUnread();
                    break;
                case 4: {  // read at a position that may lie inside the consumed front
                    buffer.Seek(n - 128, morva::soBeginning);
                    char bytes[256];
                    const std::int64_t position = buffer.Position();
                    const std::int64_t read = buffer.Read(bytes, 64);
                    if (position < 0 && read != 0) __builtin_trap();  // bytes already taken off
                    if (position >= 0 && std::string(bytes, static_cast<std::size_t>(read)) !=
                                             model.substr(static_cast<std::size_t>(std::min<std::int64_t>(
                                                              position, static_cast<std::int64_t>(model.size()))),
                                                          static_cast<std::size_t>(read)))
                        __builtin_trap();
                    break;
                }
                case 5:
                    buffer.Clear();
                    model.clear();
                    break;
                case 6: {  // write at a position inside the consumed front: nothing
                    buffer.Seek(-n - 1, morva::soBeginning);
                    if (buffer.Write("zz", 2) != 0) __builtin_trap();
                    break;
                }
            }
        } catch (const morva::EIdException&) {
            // too many bytes asked: the buffer stays as it was
        }
        if (buffer.UnreadCount() != static_cast<std::int64_t>(model.size())) __builtin_trap();
        if (std::string(buffer.UnreadMemory(), model.size()) != model) __builtin_trap();
    }
    return 0;
}

// The input buffers of a connection: a memory stream that bytes can be taken off the
// front of, and the connection's input buffer that takes bytes off the front without
// moving memory on every read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/stream.h"

namespace morva {

class TIdSimpleBuffer;

// Called after every removal with the number of bytes removed.
using TIdBytesRemovedEvent = std::function<void(TIdSimpleBuffer& ABuffer, std::int64_t ACount)>;

class TIdSimpleBuffer : public TMemoryStream {
public:
    TIdBytesRemovedEvent BytesRemovedHandler;

    // The first ACount bytes, which are then skipped. Raises EIdNotEnoughDataInBuffer
    // "Not enough data in buffer." (buffer unchanged) when fewer are buffered or ACount
    // is negative.
    virtual std::string TakeBytes(std::int64_t ACount);
    // Removes the first ACount bytes, then calls BytesRemovedHandler. Same error.
    virtual void SkipBytes(std::int64_t ACount);
};

// The connection's input buffer. The memory block keeps ConsumedCount already read bytes
// in front of the unread ones; users see only the unread bytes: Size() is their count
// and positions are relative to the first of them. The consumed front is packed away
// once it reaches PackThreshold.
class TIdManagedBuffer : public TIdSimpleBuffer {
public:
    static constexpr std::int64_t PackThreshold = 32768;

    std::int64_t ConsumedCount() const { return FConsumedCount; }

    // The unread bytes: the first of them and their count. The pointer is valid until
    // the buffer next changes.
    const char* UnreadMemory() const { return Memory() + FConsumedCount; }
    std::int64_t UnreadCount() { return Size(); }

    // Appends ACount bytes after the unread ones (seek to the end and write).
    void Append(const void* AData, std::int64_t ACount);

    std::string TakeBytes(std::int64_t ACount) override;
    // Skipping all unread bytes clears the buffer; otherwise the consumed front grows
    // and is packed once it reaches PackThreshold.
    void SkipBytes(std::int64_t ACount) override;

    // Moves the unread bytes to the front of the memory block and lets it shrink.
    void PackUnread();
    // Empties the buffer; BytesRemovedHandler is not called.
    void Clear();

    // The stream seen through the unread view: a position inside the consumed front
    // (before the first unread byte) reads and writes nothing.
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetSize(std::int64_t ASize) override;
    std::int64_t Size() override { return TMemoryStream::Size() - FConsumedCount; }

private:
    std::int64_t FConsumedCount = 0;
};

}  // namespace morva

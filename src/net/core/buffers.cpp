/*
 * Removes bytes from the front of a memory stream in two ways: the simple buffer moves the rest
 * down at each partial removal, while the managed one counts consumed bytes and moves memory only
 * when enough have piled up. In both, taking bytes is a copy followed by the skip, which makes the
 * check and the removal call in one place. The managed buffer's stream position counts from the
 * start of the block, so its overrides add or subtract FConsumedCount to give callers the unread
 * view.
 */
#include "net/core/buffers.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace morva {

namespace {

// Must run before any copy or move: a negative count cast to size_t would become a huge length.
void CheckAvailable(std::int64_t ACount, std::int64_t AAvailable) {
    if (ACount < 0 || ACount > AAvailable) throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
}

}  // namespace

// --- TIdSimpleBuffer --------------------------------------------------------------------

std::string TIdSimpleBuffer::TakeBytes(std::int64_t ACount) {
    CheckAvailable(ACount, Size());
    std::string result(Memory(), static_cast<std::size_t>(ACount));
    SkipBytes(ACount);
    return result;
}

void TIdSimpleBuffer::SkipBytes(std::int64_t ACount) {
    std::int64_t size = Size();
    CheckAvailable(ACount, size);
    if (ACount == size) {
        TMemoryStream::Clear();
    } else {
        // Source and destination overlap when less than half is removed (skipping 3 of 10 bytes
        // moves 7 down by 3), which memcpy does not allow.
        std::memmove(Memory(), Memory() + ACount, static_cast<std::size_t>(size - ACount));
        SetSize(size - ACount);
    }
    if (BytesRemovedHandler) BytesRemovedHandler(*this, ACount);
}

// --- TIdManagedBuffer -------------------------------------------------------------------

void TIdManagedBuffer::Append(const void* AData, std::int64_t ACount) {
    Seek(0, soEnd);
    WriteBuffer(AData, ACount);
}

std::string TIdManagedBuffer::TakeBytes(std::int64_t ACount) {
    CheckAvailable(ACount, Size());
    std::string result(UnreadMemory(), static_cast<std::size_t>(ACount));
    SkipBytes(ACount);
    return result;
}

void TIdManagedBuffer::SkipBytes(std::int64_t ACount) {
    std::int64_t unread = Size();
    CheckAvailable(ACount, unread);
    if (ACount == unread) {
        Clear();
    } else {
        // With 40000 unread, skipping 30000 only raises the count; skipping 3000 more makes it
        // 33000, past the threshold, and the last 7000 bytes move down.
        FConsumedCount += ACount;
        if (FConsumedCount >= PackThreshold) PackUnread();
    }
    if (BytesRemovedHandler) BytesRemovedHandler(*this, ACount);
}

void TIdManagedBuffer::PackUnread() {
    if (FConsumedCount <= 0) return;
    std::int64_t unread = Size();
    std::int64_t position = Position();
    std::memmove(Memory(), Memory() + FConsumedCount, static_cast<std::size_t>(unread));
    // The base version is needed while FConsumedCount is still set: the override would add it and
    // keep the block at its old length.
    TMemoryStream::SetSize(unread);
    FConsumedCount = 0;
    TMemoryStream::Seek(std::clamp<std::int64_t>(position, 0, unread), soBeginning);
}

void TIdManagedBuffer::Clear() {
    TMemoryStream::Clear();
    FConsumedCount = 0;
}

std::int64_t TIdManagedBuffer::Read(void* ABuffer, std::int64_t ACount) {
    if (TMemoryStream::Seek(0, soCurrent) < FConsumedCount) return 0;
    return TMemoryStream::Read(ABuffer, ACount);
}

std::int64_t TIdManagedBuffer::Write(const void* ABuffer, std::int64_t ACount) {
    // Written here rather than by the memory stream, whose growth would go through the
    // unread-view SetSize.
    std::int64_t position = TMemoryStream::Seek(0, soCurrent);
    if (ACount <= 0 || position < FConsumedCount) return 0;
    std::int64_t end = position + ACount;
    // Grows only when the write passes the end, so overwriting in the middle keeps the tail.
    // Memory() is read again afterwards because growth may move the block.
    if (end > TMemoryStream::Size()) TMemoryStream::SetSize(end);
    std::memcpy(Memory() + position, ABuffer, static_cast<std::size_t>(ACount));
    TMemoryStream::Seek(end, soBeginning);
    return ACount;
}

std::int64_t TIdManagedBuffer::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
    // Only offsets from the beginning need shifting. With 100 bytes consumed, Seek(5, soBeginning)
    // goes to block position 105 and returns 5.
    if (AOrigin == soBeginning) AOffset += FConsumedCount;
    return TMemoryStream::Seek(AOffset, AOrigin) - FConsumedCount;
}

void TIdManagedBuffer::SetSize(std::int64_t ASize) {
    TMemoryStream::SetSize(std::max<std::int64_t>(ASize, 0) + FConsumedCount);
}

}  // namespace morva

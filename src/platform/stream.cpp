/*
 * Builds whole-buffer reads, writes and copies on the virtual Read, Write and Seek, and implements
 * those for a memory block and a POSIX file descriptor. ReadBuffer and WriteBuffer loop over short
 * transfers and turn a result of zero or less into an exception; CopyFrom alternates the two. Each
 * concrete stream keeps its own position, and the file stream's must follow its descriptor after
 * every successful read, write or seek.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morva {

// Positions and sizes past 4 GiB need a 64-bit file offset.
static_assert(sizeof(off_t) >= 8, "TFileStream needs 64-bit file offsets");

// Measured by seeking to the end and back, so the position moves for a moment and the stream must
// be seekable.
std::int64_t TStream::Size() {
    std::int64_t position = Seek(0, soCurrent);
    std::int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
    auto* out = static_cast<char*>(ABuffer);
    while (ACount > 0) {
        std::int64_t n = Read(out, ACount);
        // A short read is normal and loops again. When this throws, the bytes already read stay in
        // the buffer and the position stays advanced.
        if (n <= 0) throw EReadError("Stream read error");
        out += n;
        ACount -= n;
    }
}

void TStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
    const auto* in = static_cast<const char*>(ABuffer);
    while (ACount > 0) {
        std::int64_t n = Write(in, ACount);
        if (n <= 0) throw EWriteError("Stream write error");
        in += n;
        ACount -= n;
    }
}

std::int64_t TStream::CopyFrom(TStream& ASource, std::int64_t ACount) {
    if (ACount < 0) return 0;
    // Zero rewinds the source, while a positive count copies from its current position. A source
    // that ends early raises EReadError with the earlier blocks already written.
    if (ACount == 0) {
        ASource.SetPosition(0);
        ACount = ASource.Size();
    }
    std::vector<char> block(static_cast<std::size_t>(std::min<std::int64_t>(ACount, 65536)) + 1);
    std::int64_t copied = 0;
    while (copied < ACount) {
        std::int64_t n = std::min<std::int64_t>(ACount - copied, static_cast<std::int64_t>(block.size()));
        ASource.ReadBuffer(block.data(), n);
        WriteBuffer(block.data(), n);
        copied += n;
    }
    return copied;
}

std::int64_t TMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
    // A position before the start (a seek to a negative offset) reads nothing.
    if (FPosition < 0) return 0;
    // With 10 bytes held, position 7 and 5 asked, n is 3; past the end the difference is negative
    // and n is 0. The inner max keeps the clamp's upper bound from falling below 0.
    std::int64_t n = std::clamp<std::int64_t>(FSize - FPosition, 0, std::max<std::int64_t>(ACount, 0));
    if (n > 0) std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0 || FPosition < 0) return 0;
    std::int64_t end = FPosition + ACount;
    // The position may lie past the end: writing 4 bytes at position 8 over a size of 5 grows the
    // stream to 12, with bytes 5 to 7 zero.
    if (end > FSize) SetSize(end);
    std::memcpy(FData.data() + FPosition, ABuffer, static_cast<std::size_t>(ACount));
    FPosition = end;
    return ACount;
}

std::int64_t TMemoryStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
    switch (AOrigin) {
        case soBeginning: FPosition = AOffset; break;
        case soCurrent: FPosition += AOffset; break;
        case soEnd: FPosition = FSize + AOffset; break;
    }
    return FPosition;
}

void TMemoryStream::SetSize(std::int64_t ASize) {
    ASize = std::max<std::int64_t>(ASize, 0);
    // The block is cut only below a quarter of its length: from 1000 bytes, a size of 300 keeps it
    // and 200 cuts it. The content's length is therefore FSize, not FData.size().
    if (static_cast<std::size_t>(ASize) > FData.size() || static_cast<std::size_t>(ASize) < FData.size() / 4)
        FData.resize(static_cast<std::size_t>(ASize));
    // Growing within the kept block: the new bytes are zero, not what an earlier, larger
    // content left there.
    if (ASize > FSize) std::fill(FData.begin() + FSize, FData.begin() + ASize, '\0');
    FSize = ASize;
    FPosition = std::min(FPosition, FSize);
}

void TMemoryStream::Clear() {
    FData.clear();
    FData.shrink_to_fit();
    FSize = 0;
    FPosition = 0;
}

TFileStream::TFileStream(const std::string& AFileName, TFileMode AMode) : FFileName(AFileName) {
    int flags = O_CLOEXEC;
    switch (AMode) {
        case fmOpenRead: flags |= O_RDONLY; break;
        case fmOpenWrite: flags |= O_WRONLY; break;
        case fmOpenReadWrite: flags |= O_RDWR; break;
        case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    FHandle = ::open(AFileName.c_str(), flags, 0644);
    if (FHandle < 0) {
        throw EFOpenError("Cannot open file \"" + AFileName + "\". " + std::strerror(errno));
    }
    // POSIX opens a directory for reading; the platform's file stream does not.
    struct stat info {};
    // The open succeeded, so the message takes EISDIR rather than errno. The descriptor is closed
    // here because a throwing constructor never reaches the destructor.
    if (::fstat(FHandle, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(FHandle);
        FHandle = -1;
        throw EFOpenError("Cannot open file \"" + AFileName + "\". " + std::strerror(EISDIR));
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) return 0;
    ssize_t n;
    do n = ::read(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    while (n < 0 && errno == EINTR);
    // A failed read is not the end of the file: say why it failed.
    if (n < 0) throw EReadError("Cannot read file \"" + FFileName + "\". " + std::strerror(errno));
    FPosition += n;
    return n;
}

std::int64_t TFileStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) return 0;
    ssize_t n;
    do n = ::write(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    while (n < 0 && errno == EINTR);
    // Unlike Read, a failure is reported as 0 bytes, which WriteBuffer turns into EWriteError.
    if (n < 0) return 0;
    FPosition += n;
    return n;
}

std::int64_t TFileStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
    if (AOrigin == soCurrent && AOffset == 0) return FPosition;
    int whence = AOrigin == soBeginning ? SEEK_SET : AOrigin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t result = ::lseek(FHandle, static_cast<off_t>(AOffset), whence);
    // A failed lseek leaves the descriptor where it was, so the kept position must not take the
    // -1.
    if (result >= 0) FPosition = result;
    return result;
}

void TFileStream::SetSize(std::int64_t ASize) {
    if (::ftruncate(FHandle, static_cast<off_t>(ASize)) != 0)
        throw EStreamError(std::string("Cannot set the file size. ") + std::strerror(errno));
}

}  // namespace morva

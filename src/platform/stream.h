// Byte streams with 64-bit sizes and positions: the abstract stream, a growable memory
// stream and a file stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exception.h"

namespace morva {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class TStream {
public:
    virtual ~TStream() = default;

    // Reads at most ACount bytes into ABuffer; returns the number read (0 at the end).
    virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
    // Writes ACount bytes from ABuffer; returns the number written.
    virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
    // Moves the position; returns the new position.
    virtual std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) = 0;
    virtual void SetSize(std::int64_t ASize) = 0;

    virtual std::int64_t Size();
    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t APosition) { Seek(APosition, soBeginning); }

    // Reads or writes exactly ACount bytes, raising EReadError / EWriteError otherwise.
    void ReadBuffer(void* ABuffer, std::int64_t ACount);
    void WriteBuffer(const void* ABuffer, std::int64_t ACount);

    // Copies ACount bytes (0: the whole stream from its start) from ASource.
    std::int64_t CopyFrom(TStream& ASource, std::int64_t ACount);
};

class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetSize(std::int64_t ASize) override;
    std::int64_t Size() override { return FSize; }

    // The memory block; valid until the size next changes.
    char* Memory() { return FData.data(); }
    const char* Memory() const { return FData.data(); }
    void Clear();

    std::string ToString() const { return std::string(FData.data(), static_cast<std::size_t>(FSize)); }

private:
    std::vector<char> FData;
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
};

enum TFileMode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate };

class TFileStream : public TStream {
public:
    // fmOpenRead opens an existing file for reading while others may read and write it
    // meanwhile; fmCreate creates or truncates it. Raises EFOpenError on failure.
    TFileStream(const std::string& AFileName, TFileMode AMode);
    ~TFileStream() override;

    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Raises EReadError, naming the file and the system's reason, when the read fails.
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetSize(std::int64_t ASize) override;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
    // The file position, kept here so that asking for it costs no system call. Only this
    // object moves its descriptor's position.
    std::int64_t FPosition = 0;
};

}  // namespace morva

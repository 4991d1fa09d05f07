// The platform's streams: the memory stream and the file stream with 64-bit positions.
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace morva {
namespace {

// Checks that a memory stream and a file stream keep the same contract for size, position,
// seeking, short reads and copying. The helpers Read and Write carry most of the data: Read
// returns just the bytes a stream delivered, Write goes through WriteBuffer, which raises when the
// data can't be written. The memory tests need no setup, while each file test gets a temporary
// folder of its own. File tests often close one stream at the end of a block before reopening the
// path, so what they check is what reached the file.
constexpr std::int64_t GiB = std::int64_t{1} << 30;

std::string Read(TStream& AStream, std::int64_t ACount) {
    std::string text(static_cast<std::size_t>(ACount), '\0');
    std::int64_t n = AStream.Read(text.data(), ACount);
    // A short read shortens the text, so comparing the text also checks the count: asking for 100
    // bytes with 5 left gives 5 characters. A negative count becomes 0, since converting it to
    // size_t would ask for a huge string.
    text.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    return text;
}

void Write(TStream& AStream, const std::string& AText) {
    AStream.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
}

// --- TMemoryStream -------------------------------------------------------------------------

TEST(MemoryStreamTest, WriteThenReadBack) {
    TMemoryStream stream;
    EXPECT_EQ(stream.Size(), 0);
    Write(stream, "hello world");
    EXPECT_EQ(stream.Size(), 11);
    EXPECT_EQ(stream.Position(), 11);
    EXPECT_EQ(stream.ToString(), "hello world");
    EXPECT_EQ(Read(stream, 5), "");  // at the end
    stream.SetPosition(6);
    EXPECT_EQ(Read(stream, 100), "world");
    EXPECT_EQ(stream.Position(), 11);
    EXPECT_EQ(std::string(stream.Memory(), 5), "hello");
}

TEST(MemoryStreamTest, SeekFromEveryOrigin) {
    TMemoryStream stream;
    Write(stream, "0123456789");
    EXPECT_EQ(stream.Seek(2, soBeginning), 2);
    EXPECT_EQ(stream.Seek(3, soCurrent), 5);
    // The offset is added to the size, so stepping back from the end takes a negative one: 10 - 1
    // = 9, leaving one byte to read.
    EXPECT_EQ(stream.Seek(-1, soEnd), 9);
    EXPECT_EQ(Read(stream, 5), "9");
}

TEST(MemoryStreamTest, OverwriteInTheMiddleKeepsTheSize) {
    TMemoryStream stream;
    Write(stream, "abcdef");
    stream.SetPosition(2);
    Write(stream, "XY");
    EXPECT_EQ(stream.ToString(), "abXYef");
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.Position(), 4);
}

TEST(MemoryStreamTest, WritingPastTheEndFillsTheGapWithZeros) {
    TMemoryStream stream;
    Write(stream, "ab");
    stream.SetPosition(5);
    Write(stream, "z");
    // Bytes 2 to 4 were never written and must be zero. The explicit length 6 is needed because a
    // string built from the literal alone would stop at its first zero.
    EXPECT_EQ(stream.ToString(), std::string("ab\0\0\0z", 6));
}

TEST(MemoryStreamTest, SetSizeShrinksAndMovesThePositionBack) {
    TMemoryStream stream;
    Write(stream, "0123456789");
    stream.SetSize(4);
    EXPECT_EQ(stream.Size(), 4);
    // The position stood at 10 after the write and is pulled back to the new end.
    EXPECT_EQ(stream.Position(), 4);
    EXPECT_EQ(stream.ToString(), "0123");
}

TEST(MemoryStreamTest, GrowingAgainShowsZerosNotOldContent) {
    TMemoryStream stream;
    Write(stream, "secretsecret");
    stream.SetSize(8);  // keeps the block
    stream.SetSize(12);
    // The last four bytes held "cret" before the shrink. The block still contains them unless the
    // stream clears them, so zeros have to be written over the reused part.
    EXPECT_EQ(stream.ToString(), std::string("secretse\0\0\0\0", 12));
    stream.SetSize(1);  // gives the block back
    stream.SetSize(4);
    EXPECT_EQ(stream.ToString(), std::string("s\0\0\0", 4));
}

TEST(MemoryStreamTest, ReadOrWriteBeforeTheStartDoesNothing) {
    TMemoryStream stream;
    Write(stream, "abc");
    // Seeking to -2 is accepted in itself; it is the following Read and Write that refuse by
    // returning 0.
    stream.Seek(-2, soBeginning);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 8), 0);
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_EQ(stream.ToString(), "abc");
}

TEST(MemoryStreamTest, ReadBufferPastTheEndRaises) {
    TMemoryStream stream;
    Write(stream, "abc");
    stream.SetPosition(0);
    char buffer[4];
    // Three bytes are left and four are asked for. Read would return the short count; ReadBuffer
    // delivers the full count or raises.
    EXPECT_THROW(stream.ReadBuffer(buffer, 4), EReadError);
}

TEST(MemoryStreamTest, ClearEmptiesTheStream) {
    TMemoryStream stream;
    Write(stream, "abc");
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.ToString(), "");
}

TEST(MemoryStreamTest, CopyFromWholeOrPart) {
    TMemoryStream source;
    std::string big(200000, '\0');
    // The values wrap at 256, so the data holds every byte value, zeros included.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    Write(source, big);

    TMemoryStream whole;
    // The source still stands at its end after the write, so a copy from the current position
    // would yield nothing.
    EXPECT_EQ(whole.CopyFrom(source, 0), static_cast<std::int64_t>(big.size()));  // 0: all, from the start
    EXPECT_EQ(whole.ToString(), big);

    TMemoryStream part;
    source.SetPosition(10);
    EXPECT_EQ(part.CopyFrom(source, 5), 5);
    EXPECT_EQ(part.ToString(), big.substr(10, 5));
    EXPECT_EQ(source.Position(), 15);

    TMemoryStream none;
    EXPECT_EQ(none.CopyFrom(source, -5), 0);
    EXPECT_EQ(none.Size(), 0);

    TMemoryStream tooMuch;
    // Two bytes remain, so a copy of three can't be completed and must raise instead of returning
    // 2.
    source.SetPosition(big.size() - 2);
    EXPECT_THROW(tooMuch.CopyFrom(source, 3), EReadError);
}

// --- TFileStream ---------------------------------------------------------------------------

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "morva-stream-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern becomes the real folder name
        // and can be kept only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(FDir, ignored);
    }
    std::string PathOf(const std::string& AName) const { return (FDir / AName).string(); }

    std::filesystem::path FDir;
};

TEST_F(FileStreamTest, CreateWriteReopenRead) {
    const std::string path = PathOf("a.bin");
    {
        TFileStream stream(path, fmCreate);
        Write(stream, "line one\r\nline two");
        // 8 + 2 + 8 bytes: the line break is stored as given, without translation.
        EXPECT_EQ(stream.Size(), 18);
        EXPECT_EQ(stream.FileName(), path);
    }
    TFileStream stream(path, fmOpenRead);
    EXPECT_EQ(stream.Size(), 18);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(Read(stream, 100), "line one\r\nline two");
    EXPECT_EQ(Read(stream, 100), "");
    // A file opened for reading refuses writes.
    EXPECT_THROW(Write(stream, "x"), EWriteError);
}

TEST_F(FileStreamTest, CreateTruncatesAnExistingFile) {
    const std::string path = PathOf("t.bin");
    {
        TFileStream stream(path, fmCreate);
        Write(stream, "long old content");
    }
    TFileStream stream(path, fmCreate);
    EXPECT_EQ(stream.Size(), 0);
}

TEST_F(FileStreamTest, OpeningAMissingFileRaises) {
    const std::string path = PathOf("missing.bin");
    try {
        TFileStream stream(path, fmOpenRead);
        FAIL() << "opened";
    } catch (const EFOpenError& error) {
        EXPECT_EQ(error.Message(), "Cannot open file \"" + path + "\". " + std::strerror(ENOENT));
    }
    // Opening for reading and writing must not create the file either, which the next check
    // confirms.
    EXPECT_THROW(TFileStream(path, fmOpenReadWrite), EFOpenError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileStreamTest, OpeningADirectoryRaises) {
    // POSIX open() accepts a directory for reading, so the refusal needs a check of its own.
    EXPECT_THROW(TFileStream(FDir.string(), fmOpenRead), EFOpenError);
}

TEST_F(FileStreamTest, PositionsPastFourGiBInASparseFile) {
    const std::string path = PathOf("sparse.bin");
    // 5 GiB doesn't fit in 32 bits: cut to that width it would become 1 GiB, and the checks below
    // would fail.
    const std::int64_t far = 5 * GiB;
    {
        TFileStream stream(path, fmCreate);
        // Seeking past the end doesn't enlarge the file; the write that follows does, leaving a
        // hole before it.
        EXPECT_EQ(stream.Seek(far, soBeginning), far);
        Write(stream, "tail");
        EXPECT_EQ(stream.Position(), far + 4);
        EXPECT_EQ(stream.Size(), far + 4);
        // Size() leaves the position where it was.
        EXPECT_EQ(stream.Position(), far + 4);
        EXPECT_EQ(stream.Seek(-4, soEnd), far);
        EXPECT_EQ(stream.Seek(2, soCurrent), far + 2);
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, far + 4);
    // st_blocks counts units of 512 bytes. The limit of 64 MiB leaves room for file system
    // overhead yet is far below the 5 GiB a fully allocated file would take.
    EXPECT_LT(static_cast<std::int64_t>(info.st_blocks) * 512, 64 * 1024 * 1024) << "file is not sparse";

    TFileStream reader(path, fmOpenRead);
    EXPECT_GT(reader.Size(), 4 * GiB);
    reader.SetPosition(far);
    EXPECT_EQ(Read(reader, 10), "tail");
    // The hole reads as zeros, also just past 4 GiB.
    reader.SetPosition(4 * GiB + 1);
    EXPECT_EQ(Read(reader, 3), std::string(3, '\0'));
    EXPECT_EQ(reader.Position(), 4 * GiB + 4);
}

TEST_F(FileStreamTest, SetSizePastFourGiBAndBack) {
    const std::string path = PathOf("size.bin");
    TFileStream stream(path, fmCreate);
    Write(stream, "head");
    stream.SetSize(6 * GiB);
    EXPECT_EQ(stream.Size(), 6 * GiB);
    // Growing the file leaves the position after "head".
    EXPECT_EQ(stream.Position(), 4);
    stream.SetSize(4 * GiB + 10);
    EXPECT_EQ(stream.Size(), 4 * GiB + 10);
    stream.SetPosition(4 * GiB + 8);
    // Only two bytes lie between the position and the end at 4 GiB + 10.
    EXPECT_EQ(Read(stream, 100), std::string(2, '\0'));
    stream.SetSize(2);
    EXPECT_EQ(stream.Size(), 2);
    stream.SetPosition(0);
    EXPECT_EQ(Read(stream, 100), "he");
}

TEST_F(FileStreamTest, FileOpenForReadingCanBeWrittenMeanwhile) {
    const std::string path = PathOf("shared.bin");
    {
        TFileStream create(path, fmCreate);
        Write(create, "first");
    }
    TFileStream reader(path, fmOpenRead);
    EXPECT_EQ(Read(reader, 5), "first");

    {
        TFileStream writer(path, fmOpenReadWrite);
        writer.Seek(0, soEnd);
        Write(writer, " second");
    }
    {
        // fmOpenWrite starts at 0 and keeps the existing content, so five bytes are replaced and
        // the size stays 12.
        TFileStream writer(path, fmOpenWrite);
        Write(writer, "FIRST");
    }
    // The reader sees what was written while it was open.
    EXPECT_EQ(reader.Size(), 12);
    // The reader has its own position, still 5 from its first read, so the writers' moves don't
    // affect it.
    EXPECT_EQ(Read(reader, 100), " second");
    reader.SetPosition(0);
    EXPECT_EQ(Read(reader, 5), "FIRST");

    // Even recreating the file while it is open for reading works.
    TFileStream recreate(path, fmCreate);
    Write(recreate, "new");
    // Creating truncates the same file in place, so the open reader sees the new size, not the old
    // content.
    EXPECT_EQ(reader.Size(), 3);
}

TEST_F(FileStreamTest, CopyFromAFileToMemory) {
    const std::string path = PathOf("copy.bin");
    std::string content(70000, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    {
        TFileStream stream(path, fmCreate);
        Write(stream, content);
    }
    TFileStream file(path, fmOpenRead);
    TMemoryStream memory;
    EXPECT_EQ(memory.CopyFrom(file, 0), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(memory.ToString(), content);
}

}  // namespace
}  // namespace morva

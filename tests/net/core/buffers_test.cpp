/*
 * Checks two in-memory byte queues that take data at the end and give it up from the front,
 * telling a handler how many bytes each removal took. The parameterised tests drive both classes
 * through a TIdSimpleBuffer pointer, so they hold for either one. The managed-buffer tests compare
 * two views of the same storage: the unread bytes, where position 0 is the next byte to take, and
 * the whole block seen through TMemoryStream::Size(), which still includes the consumed front.
 * Block size equals ConsumedCount() plus UnreadCount() throughout, and taking the last byte,
 * reaching PackThreshold, PackUnread or Clear brings the consumed part back to 0.
 */
#include "net/core/buffers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"

namespace morva {
namespace {

// Bytes that differ from their neighbours, so a shifted or repeated piece shows.
std::string Pattern(std::int64_t ACount) {
    std::string text(static_cast<std::size_t>(ACount), '\0');
    // The period of 251 divides neither 100 nor 32768, the piece size and the pack distance used
    // below, so data displaced by either one compares unequal.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

void AppendText(TIdSimpleBuffer& ABuffer, const std::string& AText) {
    // Writing happens at the current position, which Contents and other reads move, so it has to
    // go to the end first.
    ABuffer.Seek(0, soEnd);
    ABuffer.WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
}

std::string Contents(TIdSimpleBuffer& ABuffer) {
    // Position 0 is the first unread byte in both classes, so bytes already taken do not appear.
    // The read leaves the position at the end, which must not affect a later take.
    ABuffer.SetPosition(0);
    std::string text(static_cast<std::size_t>(ABuffer.Size()), '\0');
    ABuffer.ReadBuffer(text.data(), ABuffer.Size());
    return text;
}

// Both buffer classes behave alike through the simple buffer's operations.
struct BufferKind {
    const char* Name;
    std::function<std::unique_ptr<TIdSimpleBuffer>()> Make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const BufferKind& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class BufferTest : public testing::TestWithParam<BufferKind> {
protected:
    void SetUp() override {
        FBuffer = GetParam().Make();
        // Every removal is recorded in order, and the sender must be the buffer under test.
        FBuffer->BytesRemovedHandler = [this](TIdSimpleBuffer& ABuffer, std::int64_t ACount) {
            EXPECT_EQ(&ABuffer, FBuffer.get());
            FRemoved.push_back(ACount);
        };
    }

    std::unique_ptr<TIdSimpleBuffer> FBuffer;
    std::vector<std::int64_t> FRemoved;
};

TEST_P(BufferTest, TakeAndSkipRemoveFromTheFrontAndReportEachRemoval) {
    AppendText(*FBuffer, "hello world");

    EXPECT_EQ(FBuffer->TakeBytes(5), "hello");
    EXPECT_EQ(Contents(*FBuffer), " world");
    FBuffer->SkipBytes(1);
    EXPECT_EQ(Contents(*FBuffer), "world");
    AppendText(*FBuffer, "!");
    EXPECT_EQ(FBuffer->TakeBytes(6), "world!");
    EXPECT_EQ(FBuffer->Size(), 0);

    EXPECT_EQ(FRemoved, (std::vector<std::int64_t>{5, 1, 6}));
}

TEST_P(BufferTest, TakingZeroBytesGivesEmptyText) {
    AppendText(*FBuffer, "abc");
    EXPECT_EQ(FBuffer->TakeBytes(0), "");
    EXPECT_EQ(Contents(*FBuffer), "abc");
}

TEST_P(BufferTest, ZeroBytesArePartOfTheData) {
    // The explicit length keeps both zero bytes; built from the literal alone, the string would
    // stop after "a".
    const std::string data("a\0b\0", 4);
    AppendText(*FBuffer, data);
    EXPECT_EQ(FBuffer->TakeBytes(4), data);
}

TEST_P(BufferTest, TooManyOrNegativeBytesRaiseAndLeaveTheBufferUnchanged) {
    AppendText(*FBuffer, "0123456789");
    // With 2 of 10 bytes gone, a request for 9 still fits what was written but not the 8 left, so
    // the limit must be counted on unread bytes.
    FBuffer->SkipBytes(2);
    // Forgets the 2 reported by the skip, so that anything recorded later comes from a failing
    // call.
    FRemoved.clear();

    const std::vector<std::function<void()>> calls = {
        [&] { FBuffer->TakeBytes(9); },
        [&] { FBuffer->SkipBytes(9); },
        [&] { FBuffer->TakeBytes(-1); },
        [&] { FBuffer->SkipBytes(-1); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            calls[i]();
            ADD_FAILURE() << "no error";
        } catch (const EIdNotEnoughDataInBuffer& e) {
            EXPECT_EQ(e.Message(), "Not enough data in buffer.");
        }
        EXPECT_EQ(Contents(*FBuffer), "23456789");
    }
    EXPECT_TRUE(FRemoved.empty());
    EXPECT_EQ(FBuffer->TakeBytes(8), "23456789");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BufferTest,
    testing::Values(BufferKind{"Simple", [] { return std::make_unique<TIdSimpleBuffer>(); }},
                    BufferKind{"Managed", [] { return std::make_unique<TIdManagedBuffer>(); }}),
    [](const testing::TestParamInfo<BufferKind>& AInfo) { return std::string(AInfo.param.Name); });

TEST(ManagedBufferTest, ReadBytesStayInMemoryButOutOfView) {
    TIdManagedBuffer buffer;
    buffer.Append("abcdef", 6);
    EXPECT_EQ(buffer.TakeBytes(3), "abc");

    EXPECT_EQ(buffer.ConsumedCount(), 3);
    // The qualified call goes past the unread view to the whole block: 3 consumed plus 3 unread
    // bytes.
    EXPECT_EQ(buffer.TMemoryStream::Size(), 6);
    EXPECT_EQ(buffer.Size(), 3);
    EXPECT_EQ(buffer.UnreadCount(), 3);
    EXPECT_EQ(std::string(buffer.UnreadMemory(), 3), "def");

    // Positions count from the first unread byte.
    EXPECT_EQ(buffer.Seek(1, soBeginning), 1);
    char c = 0;
    ASSERT_EQ(buffer.Read(&c, 1), 1);
    EXPECT_EQ(c, 'e');
    EXPECT_EQ(buffer.Position(), 2);
    EXPECT_EQ(buffer.Seek(0, soEnd), 3);

    // Appending goes after the unread bytes, wherever the position was.
    buffer.SetPosition(0);
    buffer.Append("gh", 2);
    EXPECT_EQ(std::string(buffer.UnreadMemory(), static_cast<std::size_t>(buffer.UnreadCount())), "defgh");

    // The new size counts unread bytes: 3 consumed plus 2 kept make a block of 5, and "fgh" is cut
    // off.
    buffer.SetSize(2);
    EXPECT_EQ(buffer.TMemoryStream::Size(), 5);
    EXPECT_EQ(buffer.TakeBytes(2), "de");
}

TEST(ManagedBufferTest, APositionInsideTheConsumedFrontNeitherReadsNorWrites) {
    TIdManagedBuffer buffer;
    buffer.Append("abcdef", 6);
    buffer.SkipBytes(3);
    buffer.Seek(0, soBeginning);
    // Position -2 is block offset 3 - 2 = 1, so the memory exists and only the buffer's own check
    // stops the access.
    buffer.Seek(-2, soCurrent);  // before the first unread byte, into the consumed "bc"
    ASSERT_EQ(buffer.Position(), -2);
    char bytes[4] = {};
    EXPECT_EQ(buffer.Read(bytes, 2), 0);  // bytes already taken off are never handed out again
    EXPECT_EQ(std::string(bytes, 2), std::string(2, '\0'));
    EXPECT_EQ(buffer.Write("XY", 2), 0);
    EXPECT_EQ(std::string(buffer.UnreadMemory(), 3), "def");
}

TEST(ManagedBufferTest, TakingAllUnreadBytesClearsTheBuffer) {
    TIdManagedBuffer buffer;
    buffer.Append("abcdef", 6);
    buffer.SkipBytes(2);
    // Nothing is left unread, so the block is dropped at once, though 6 consumed bytes are far
    // below PackThreshold.
    EXPECT_EQ(buffer.TakeBytes(4), "cdef");
    EXPECT_EQ(buffer.ConsumedCount(), 0);
    EXPECT_EQ(buffer.TMemoryStream::Size(), 0);
}

TEST(ManagedBufferTest, PacksWhenTheConsumedFrontReachesTheThreshold) {
    const std::string data = Pattern(50000);
    TIdManagedBuffer buffer;
    buffer.Append(data.data(), static_cast<std::int64_t>(data.size()));

    // One byte short of the threshold of 32768, the block must stay whole; the next single byte
    // triggers the packing and leaves 17232 bytes.
    EXPECT_EQ(buffer.TakeBytes(TIdManagedBuffer::PackThreshold - 1), data.substr(0, 32767));
    EXPECT_EQ(buffer.ConsumedCount(), 32767);
    EXPECT_EQ(buffer.TMemoryStream::Size(), 50000);

    EXPECT_EQ(buffer.TakeBytes(1), data.substr(32767, 1));
    EXPECT_EQ(buffer.ConsumedCount(), 0);
    EXPECT_EQ(buffer.TMemoryStream::Size(), 50000 - 32768);
    EXPECT_EQ(std::string(buffer.UnreadMemory(), static_cast<std::size_t>(buffer.UnreadCount())),
              data.substr(32768));
}

TEST(ManagedBufferTest, ReadingManySmallPiecesKeepsTheUnreadBytesIntact) {
    const std::string data = Pattern(50000);
    TIdManagedBuffer buffer;
    buffer.Append(data.data(), static_cast<std::int64_t>(data.size()));
    std::int64_t removed = 0;
    int calls = 0;
    buffer.BytesRemovedHandler = [&](TIdSimpleBuffer&, std::int64_t ACount) {
        removed += ACount;
        ++calls;
    };

    // The 328th take brings the consumed front to 32800 and packs it; the other 72 takes leave
    // 7200 consumed, so the block ends at 17200 bytes.
    for (std::size_t read = 0; read < 40000; read += 100) {
        ASSERT_EQ(buffer.TakeBytes(100), data.substr(read, 100)) << "at " << read;
        ASSERT_LT(buffer.ConsumedCount(), TIdManagedBuffer::PackThreshold) << "at " << read;
    }

    // The consumed front has been packed away: the block holds less than was read.
    EXPECT_EQ(buffer.TMemoryStream::Size(), buffer.ConsumedCount() + 10000);
    EXPECT_LT(buffer.TMemoryStream::Size(), 40000);
    EXPECT_EQ(buffer.UnreadCount(), 10000);
    EXPECT_EQ(std::string(buffer.UnreadMemory(), 10000), data.substr(40000));
    EXPECT_EQ(removed, 40000);
    // One call for each take: packing moves bytes but removes none, so it must not be reported.
    EXPECT_EQ(calls, 400);

    // Appending after packing continues the same stream of bytes.
    buffer.Append("tail", 4);
    EXPECT_EQ(buffer.TakeBytes(10004), data.substr(40000) + "tail");
}

TEST(ManagedBufferTest, ClearingEmptiesWithoutCallingTheHandler) {
    TIdManagedBuffer buffer;
    int calls = 0;
    buffer.BytesRemovedHandler = [&](TIdSimpleBuffer&, std::int64_t) { ++calls; };
    buffer.Append("0123456789", 10);
    buffer.SkipBytes(4);
    ASSERT_EQ(calls, 1);

    // The 6 unread bytes vanish without a report, so a handler that sums its counts does not learn
    // of them.
    buffer.Clear();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(buffer.ConsumedCount(), 0);
    EXPECT_EQ(buffer.UnreadCount(), 0);
    EXPECT_EQ(buffer.TMemoryStream::Size(), 0);

    buffer.Append("xy", 2);
    EXPECT_EQ(buffer.TakeBytes(2), "xy");
}

TEST(ManagedBufferTest, PackUnreadKeepsThePositionInTheUnreadView) {
    TIdManagedBuffer buffer;
    buffer.Append("abcdefgh", 8);
    buffer.SkipBytes(3);
    // Position 2 is "f", at block offset 5 before packing and 2 after it, so the underlying offset
    // has to move back by the 3 bytes dropped.
    buffer.SetPosition(2);

    buffer.PackUnread();

    EXPECT_EQ(buffer.ConsumedCount(), 0);
    EXPECT_EQ(buffer.TMemoryStream::Size(), 5);
    EXPECT_EQ(buffer.Position(), 2);
    char c = 0;
    ASSERT_EQ(buffer.Read(&c, 1), 1);
    EXPECT_EQ(c, 'f');
}

}  // namespace
}  // namespace morva

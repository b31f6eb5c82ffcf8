// Splitting messages into block series through the C interface.

#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include "support/records.h"

namespace tavim::test {
namespace {

using Bytes = std::vector<uint8_t>;
// Elements C0 = 1, C1 = 1 and C2 = 10 hex, followed by the payload tag C4. It stops before the
// length byte, so the rest given to withPrefix must begin with the length field.
const Bytes kPrefix = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4};

// A record whose messageBytes are exactly the given bytes.
RecordPtr messageOf(const Bytes& bytes) { return fromBytes(bytes); }

// Values run from 1 and wrap at 256: index 255 gives 0 and index 256 gives 1 again. The block
// number test relies on this.
Bytes sequence(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    return b;
}

// Wraps the C call: the first *result pointers move into RecordPtr, which then owns those blocks.
// Entries past *result are not looked at.
std::vector<RecordPtr> build(const TAVIMMessageRecord* message, uint32_t blockSize, int32_t maxRecords,
                             int32_t* result) {
    // A negative maxRecords becomes an empty array here, because a cast to size_t would turn it
    // into a huge size. The call itself still gets the negative number.
    std::vector<TAVIMMessageRecord*> raw(static_cast<size_t>(std::max(maxRecords, 0)), nullptr);
    *result = BuildTAVIMBlockMessages(message, blockSize, raw.data(), maxRecords);
    std::vector<RecordPtr> out;
    for (int32_t i = 0; i < *result; ++i) out.emplace_back(raw[static_cast<size_t>(i)]);
    return out;
}

Bytes withPrefix(const Bytes& rest) {
    Bytes b = kPrefix;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

TEST(BlockMessages, TenBytesInBlocksOfFour) {
    RecordPtr message = messageOf(sequence(10));
    int32_t result = 0;
    auto blocks = build(message.get(), 4, 8, &result);
    // Ten bytes make slices of 4, 4 and 2, and the head block comes in front of them, which gives
    // 4 records.
    ASSERT_EQ(result, 4);
    // The head's payload is 8 bytes, low byte first: block number 0 in two bytes, length 4 in two
    // bytes, then the total 10 as 0A 00 00 00.
    EXPECT_EQ(messageBytesOf(*blocks[0]), withPrefix({0x08, 0x00, 0x00, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(messageBytesOf(*blocks[1]), withPrefix({0x08, 0x01, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(messageBytesOf(*blocks[2]), withPrefix({0x08, 0x02, 0x00, 0x04, 0x00, 0x05, 0x06, 0x07, 0x08}));
    // The last slice is short: length 2 plus 4 bytes of number and length make the element length
    // 6.
    EXPECT_EQ(messageBytesOf(*blocks[3]), withPrefix({0x06, 0x03, 0x00, 0x02, 0x00, 0x09, 0x0A}));
    for (const RecordPtr& b : blocks) {
        EXPECT_EQ(b->messageType, 1);
        EXPECT_EQ(b->headerC1, 1);
        EXPECT_EQ(b->headerC2, 16);
        EXPECT_EQ(b->dataTag, 196);
    }
    EXPECT_EQ(payloadOf(*blocks[3]), (Bytes{0x03, 0x00, 0x02, 0x00, 0x09, 0x0A}));
}

TEST(BlockMessages, ShortArrayKeepsTheFirstBlocks) {
    RecordPtr message = messageOf(sequence(10));
    int32_t result = 0;
    auto blocks = build(message.get(), 4, 2, &result);
    ASSERT_EQ(result, 2);
    EXPECT_EQ(payloadOf(*blocks[1]), (Bytes{0x01, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04}));
}

TEST(BlockMessages, LargeBlockSizeGivesHeadAndOneBlock) {
    RecordPtr message = messageOf(sequence(10));
    // 10 fits exactly and 11 is larger than the message. With FFFFFFFF, rounding up by adding
    // blockSize - 1 in 32 bits would wrap (10 + FFFFFFFE gives 8) and lose the data block.
    for (uint32_t blockSize : {10u, 11u, 0xFFFFFFFFu}) {
        int32_t result = 0;
        auto blocks = build(message.get(), blockSize, 8, &result);
        ASSERT_EQ(result, 2) << blockSize;
        // The length field carries the slice's real size 10, not the block size asked for.
        Bytes expected = {0x01, 0x00, 0x0A, 0x00};
        const Bytes all = sequence(10);
        expected.insert(expected.end(), all.begin(), all.end());
        EXPECT_EQ(payloadOf(*blocks[1]), expected);
    }
}

// 300 is 012C hex, so the head carries 2C 01 00 00. A slice of 124 plus its 4 leading bytes is
// 128, the smallest length that needs the form 81 80. After two full slices 52 bytes remain.
TEST(BlockMessages, LongSliceUsesLongFormLengthAndHeadCarriesTotal) {
    RecordPtr message = messageOf(sequence(300));
    int32_t result = 0;
    auto blocks = build(message.get(), 124, 8, &result);
    ASSERT_EQ(result, 4);
    EXPECT_EQ(messageBytesOf(*blocks[0]), withPrefix({0x08, 0x00, 0x00, 0x04, 0x00, 0x2C, 0x01, 0x00, 0x00}));
    const Bytes first = messageBytesOf(*blocks[1]);
    EXPECT_EQ(Bytes(first.begin() + 10, first.begin() + 17), (Bytes{0x81, 0x80, 0x01, 0x00, 0x7C, 0x00, 0x01}));
    EXPECT_EQ(blocks[1]->dataLength, 128);
    EXPECT_EQ(blocks[3]->dataLength, 52 + 4);
}

// One head and 65537 blocks of one byte. The number field has two bytes, so block 65536 is written
// as 0 and block 65537 as 1, while the head's total 65537 keeps four bytes, 01 00 01 00.
TEST(BlockMessages, BlockNumbersKeepTheirLow16Bits) {
    RecordPtr message = messageOf(sequence(65537));
    int32_t result = 0;
    auto blocks = build(message.get(), 1, 65538, &result);
    ASSERT_EQ(result, 65538);
    EXPECT_EQ(messageBytesOf(*blocks[0]), withPrefix({0x08, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(payloadOf(*blocks[65535]), (Bytes{0xFF, 0xFF, 0x01, 0x00, 0xFF}));
    EXPECT_EQ(payloadOf(*blocks[65536]), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00}));  // block 65536
    EXPECT_EQ(payloadOf(*blocks[65537]), (Bytes{0x01, 0x00, 0x01, 0x00, 0x01}));
}

TEST(BlockMessages, InvalidArgumentsGiveZeroAndTouchNothing) {
    RecordPtr message = messageOf(sequence(10));
    RecordPtr empty(CreateTAVIMMessageFromHexString(""));
    // A marker that is compared but not dereferenced, so a store by a refused call would show,
    // even a store of null.
    TAVIMMessageRecord* sentinel = reinterpret_cast<TAVIMMessageRecord*>(0x1);
    TAVIMMessageRecord* array[4] = {sentinel, sentinel, sentinel, sentinel};
    EXPECT_EQ(BuildTAVIMBlockMessages(nullptr, 4, array, 4), 0);
    EXPECT_EQ(BuildTAVIMBlockMessages(empty.get(), 4, array, 4), 0);
    EXPECT_EQ(BuildTAVIMBlockMessages(message.get(), 4, nullptr, 4), 0);
    EXPECT_EQ(BuildTAVIMBlockMessages(message.get(), 4, array, 0), 0);
    EXPECT_EQ(BuildTAVIMBlockMessages(message.get(), 0, array, 4), 0);
    // A shallow copy that shares its buffers with message, which stays their owner; lying must not
    // be released. Its messageBytes is still set, so the zero length alone has to cause the
    // refusal.
    TAVIMMessageRecord lying = *message;
    lying.messageLength = 0;
    EXPECT_EQ(BuildTAVIMBlockMessages(&lying, 4, array, 4), 0);
    for (auto* p : array) EXPECT_EQ(p, sentinel);
}

}  // namespace
}  // namespace tavim::test

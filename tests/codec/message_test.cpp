// Building and parsing TAVIM messages through the C interface.

#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include <random>

#include "support/records.h"

namespace tavim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Three header elements of 3 bytes and a payload element of 4 (tag, length, AA BB) make 13 bytes.
const Bytes kRequest = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x02, 0xAA, 0xBB};

// A request carries no C3 element, so headerC3 stays 0 while the other fields repeat the
// arguments.
TEST(MessageBuild, RequestExample) {
    const uint8_t payload[] = {0xAA, 0xBB};
    RecordPtr r(CreateTAVIMRequestMessage(1, 0x10, 0xC4, payload, 2));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->messageType, 1);
    EXPECT_EQ(r->headerC1, 1);
    EXPECT_EQ(r->headerC2, 16);
    EXPECT_EQ(r->headerC3, 0);
    EXPECT_EQ(r->dataTag, 196);
    EXPECT_EQ(payloadOf(*r), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(messageBytesOf(*r), kRequest);
}

// Without a payload, types 2 and 3 end in the element C3 01 00, while types 0 and 1 end after C2.
// Numbers take as few bytes as they need, so 300 hex is 02 03 00, and a negative header is written
// as 0.
TEST(MessageBuild, LayoutCases) {
    const Bytes payload200(200, 0x11);
    struct Case {
        const char* name;
        int32_t type, c1, c2, tag;
        const Bytes* payload;
        int32_t length;
        Bytes prefix;  // expected first bytes of messageBytes
        size_t total;
    };
    // The totals add up the elements. In the two-byte tag row, 9 header bytes, 2 for the tag, 2
    // for the length 81 C8 and 200 of payload give 213. The zero length row passes a real pointer,
    // so the length alone has to rule the payload out.
    const Case cases[] = {
        {"response without payload", 2, 5, 0x300, 0xC4, nullptr, 0,
         {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x05, 0xC2, 0x02, 0x03, 0x00, 0xC3, 0x01, 0x00}, 13},
        {"notification, zero length", 3, 0, 0, 0xC4, &payload200, 0,
         {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x00, 0xC2, 0x01, 0x00, 0xC3, 0x01, 0x00}, 12},
        {"type 0 and negative header", 0, -1, 0, 0xC4, nullptr, 0,
         {0xC0, 0x01, 0x00, 0xC1, 0x01, 0x00, 0xC2, 0x01, 0x00}, 9},
        {"two-byte payload tag, long length", 1, 1, 1, 0xDF01, &payload200, 200,
         {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x01, 0xDF, 0x01, 0x81, 0xC8, 0x11}, 213},
        {"four-byte header", 1, 0x7FFFFFFF, 0x10000, 0xC4, nullptr, 0,
         {0xC0, 0x01, 0x01, 0xC1, 0x04, 0x7F, 0xFF, 0xFF, 0xFF, 0xC2, 0x03, 0x01, 0x00, 0x00}, 14},
    };
    for (const Case& c : cases) {
        RecordPtr r(CreateTAVIMMessage(c.type, c.c1, c.c2, c.tag, c.payload ? c.payload->data() : nullptr, c.length));
        ASSERT_TRUE(r) << c.name;
        const Bytes bytes = messageBytesOf(*r);
        EXPECT_EQ(bytes.size(), c.total) << c.name;
        // The clamp keeps the range inside a message that came out shorter than its prefix; such a
        // row then fails the comparison without reading past the end.
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + std::min(bytes.size(), c.prefix.size())), c.prefix) << c.name;
    }
}

// A null payload with a positive length must not be read: no payload element
// and a record without payload.
TEST(MessageBuild, NullPayloadWithLengthGivesNoPayload) {
    RecordPtr r(CreateTAVIMMessage(1, 1, 1, 0xC4, nullptr, 50));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->dataLength, 0);
    // C0, C1 and C2 with one value byte apiece, 3 bytes each.
    EXPECT_EQ(r->messageLength, 9);
}

// A tag that is absent leaves its number at 0, and a message without payload reports tag 196. The
// payload comes from C4 when that has a value, also when C4 sits inside E0, and otherwise from E0
// with tag 224. Header elements inside E0 count as headers too.
TEST(MessageParse, Cases) {
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t type, c1, c2, c3, tag;
        Bytes payload;
        // True when the record must hold the input as its messageBytes; false when it must hold
        // none, as after a parse that stopped.
        bool keepsBytes;
    };
    // The range depends on the value and not on the number of bytes: five bytes with leading zeros
    // give 3, but 80 00 00 00 is one above the largest int32. That row keeps type 2, read before
    // the stop, while the C2 and C4 behind it are not taken.
    const Case cases[] = {
        {"request example", kRequest, 1, 1, 16, 0, 196, {0xAA, 0xBB}, true},
        {"E0 payload",
         {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x02, 0xC3, 0x01, 0x00, 0xE0, 0x04, 0xDF, 0x01, 0x01, 0x07},
         3, 1, 2, 0, 224, {0xDF, 0x01, 0x01, 0x07}, true},
        {"C4 nested in E0", {0xC0, 0x01, 0x02, 0xE0, 0x04, 0xC4, 0x02, 0x12, 0x34}, 2, 0, 0, 0, 196, {0x12, 0x34}, true},
        {"nested headers in E0", {0xE0, 0x06, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x09}, 3, 9, 0, 0, 224,
         {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x09}, true},
        {"empty C4 falls back to E0", {0xC4, 0x00, 0xE0, 0x03, 0xC1, 0x01, 0x05}, 0, 5, 0, 0, 224,
         {0xC1, 0x01, 0x05}, true},
        {"two-byte type", {0xC0, 0x02, 0x01, 0x00}, 256, 0, 0, 0, 196, {}, true},
        {"no payload", {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x07}, 2, 7, 0, 0, 196, {}, true},
        {"C3 read for a request", {0xC0, 0x01, 0x01, 0xC3, 0x01, 0x09}, 1, 0, 0, 9, 196, {}, true},
        {"largest int32", {0xC0, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF, 0, 0, 0, 196, {}, true},
        {"leading zero bytes in range", {0xC0, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03}, 3, 0, 0, 0, 196, {}, true},
        // Out of int32 range: the parse stops, keeping what came before.
        {"C1 of 80 00 00 00",
         {0xC0, 0x01, 0x02, 0xC1, 0x04, 0x80, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x05, 0xC4, 0x01, 0xAA},
         2, 0, 0, 0, 196, {}, false},
        {"C0 of five significant bytes", {0xC0, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC4, 0x01, 0xAA}, 0, 0, 0, 0,
         196, {}, false},
        {"one byte", {0xC0}, 0, 0, 0, 0, 196, {}, true},
    };
    for (const Case& c : cases) {
        RecordPtr r = fromBytes(c.bytes);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->messageType, c.type) << c.name;
        EXPECT_EQ(r->headerC1, c.c1) << c.name;
        EXPECT_EQ(r->headerC2, c.c2) << c.name;
        EXPECT_EQ(r->headerC3, c.c3) << c.name;
        EXPECT_EQ(r->dataTag, c.tag) << c.name;
        EXPECT_EQ(payloadOf(*r), c.payload) << c.name;
        EXPECT_EQ(messageBytesOf(*r), c.keepsBytes ? c.bytes : Bytes{}) << c.name;
    }
}

TEST(MessageParse, EmptyAndInvalidInputGiveEmptyRecords) {
    // A valid address, so in the first two calls the length alone is what makes the input empty.
    const uint8_t one = 0xC0;
    RecordPtr records[] = {
        RecordPtr(CreateTAVIMMessageFromBytes(&one, 0)),
        RecordPtr(CreateTAVIMMessageFromBytes(&one, -4)),
        RecordPtr(CreateTAVIMMessageFromBytes(nullptr, 12)),
        RecordPtr(CreateTAVIMMessageFromHexString("")),
        RecordPtr(CreateTAVIMMessageFromHexString(nullptr)),
    };
    // Invalid input still gives a record and not null, so the caller has one to release in these
    // cases as well; RecordPtr does it here.
    for (const RecordPtr& r : records) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->messageType, 0);
        EXPECT_EQ(r->dataTag, 196);
        EXPECT_EQ(r->data, nullptr);
        EXPECT_EQ(r->dataLength, 0);
        EXPECT_EQ(r->messageBytes, nullptr);
        EXPECT_EQ(r->messageLength, 0);
    }
}

// The text is in lower case while the raw bytes are the same message, so this also shows that the
// case of the digits makes no difference.
TEST(MessageParse, HexStringGivesTheSameRecordAsBytes) {
    RecordPtr fromHex(CreateTAVIMMessageFromHexString("c00101c10101c20110c402aabb"));
    RecordPtr fromRaw = fromBytes(kRequest);
    ASSERT_TRUE(fromHex && fromRaw);
    EXPECT_EQ(messageBytesOf(*fromHex), kRequest);
    EXPECT_EQ(messageBytesOf(*fromRaw), kRequest);
    EXPECT_EQ(payloadOf(*fromHex), payloadOf(*fromRaw));
    EXPECT_EQ(fromHex->headerC2, fromRaw->headerC2);
}

// An odd-length text reads its lone last digit as a byte of its own.
TEST(MessageParse, OddHexStringKeepsTheLastDigitAsAByte) {
    // The compiler joins the two literals into eleven digits. They are read as C0 01 01 C4 01 and
    // a lone A, so the payload element has length 1 and the value 0A.
    RecordPtr r(CreateTAVIMMessageFromHexString("C00101C4"  "01A"));
    ASSERT_TRUE(r);
    EXPECT_EQ(messageBytesOf(*r), (Bytes{0xC0, 0x01, 0x01, 0xC4, 0x01, 0x0A}));
    EXPECT_EQ(payloadOf(*r), (Bytes{0x0A}));
}

// Whatever numbers and payload are built, parsing the bytes gives them back.
TEST(MessageRoundTrip, RandomMessagesParseBackToTheSameRecord) {
    // The seed is fixed, so a failing round comes up again on the next run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> number(0, 0x7FFFFFFF);
    std::uniform_int_distribution<int> small(0, 3);
    // 0 to 600 reaches the missing payload and the length forms of one, two and three bytes, such
    // as 7F, 81 80 and 82 01 00.
    std::uniform_int_distribution<int> length(0, 600);
    for (int i = 0; i < 500; ++i) {
        // About one type in four is drawn from the full int32 range; the others are 0 to 3, where
        // the type decides whether a missing payload adds a C3 element.
        const int32_t type = small(rng) == 0 ? number(rng) : small(rng);
        // Shifting by 0, 8, 16 or 24 bits spreads the headers over encodings of one to four bytes.
        // Unshifted numbers would nearly all take four.
        const int32_t c1 = number(rng) >> (8 * small(rng));
        const int32_t c2 = number(rng) >> (8 * small(rng));
        Bytes payload(static_cast<size_t>(length(rng)));
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        RecordPtr built(CreateTAVIMMessage(type, c1, c2, 0xC4, payload.data(), static_cast<int32_t>(payload.size())));
        ASSERT_TRUE(built);
        RecordPtr parsed(CreateTAVIMMessageFromBytes(built->messageBytes, built->messageLength));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->messageType, type);
        EXPECT_EQ(parsed->headerC1, c1);
        EXPECT_EQ(parsed->headerC2, c2);
        // Holds for an empty payload too: the element that types 2 and 3 then add is C3 01 00,
        // which reads back as 0.
        EXPECT_EQ(parsed->headerC3, 0);
        EXPECT_EQ(parsed->dataTag, 196);
        EXPECT_EQ(payloadOf(*parsed), payload);
        EXPECT_EQ(messageBytesOf(*parsed), messageBytesOf(*built));
    }
}

// Both calls must return normally: one has no record at all, the other has a record whose data and
// messageBytes are null.
TEST(MessageRelease, NullAndEmptyRecordsAreSafe) {
    ReleaseTAVIMMessage(nullptr);
    ReleaseTAVIMMessage(CreateTAVIMMessageFromHexString(""));
}

}  // namespace
}  // namespace tavim::test

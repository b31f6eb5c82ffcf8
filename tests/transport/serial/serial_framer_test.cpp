/*
 * Checks the checksum, the building of outgoing lines and the cutting of incoming bytes back into
 * payloads. Payloads travel as hex text closed by an end byte, with an optional start byte and
 * CRC, and a few shared framings serve both directions. Incoming chunks go into a SerialFramer
 * through append(), then next() is called until it answers NeedMore, so good and failed frames
 * come out in stream order. The last tests exceed the framer's bound and check that it finds its
 * place in the stream again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/hex_text.h"
#include "transport/serial/crc16.h"
#include "transport/serial/serial_framer.h"

namespace tavim {
namespace {

TEST(Crc16, KnownValues) {
    const std::string check = "123456789";
    // 0xBB3D is the well-known check value of CRC-16/ARC for these nine digits, so it pins
    // polynomial, bit order and start value together.
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check.data()), 9), 0xBB3D);
    const uint8_t bytes[] = {0x01, 0xAB};
    EXPECT_EQ(crc16(bytes, 2), 0x2F40);
    // A zero or negative length and a null pointer all give 0, the value before any byte is taken
    // in.
    EXPECT_EQ(crc16(bytes, 0), 0);
    EXPECT_EQ(crc16(bytes, -1), 0);
    EXPECT_EQ(crc16(nullptr, 5), 0);
}

// The fields are, in order: start byte used, start byte, end byte, CRC used. The defaults give no
// start byte, a newline as end and no CRC.
const SerialFraming kDefaults{};
const SerialFraming kCrc{false, 0, 0x0A, true};
const SerialFraming kStartEnd{true, 0x02, 0x03, false};

std::string line(const SerialFraming& framing, std::vector<uint8_t> payload) {
    const auto frame = buildSerialFrame(framing, payload.data(), static_cast<int>(payload.size()));
    return std::string(frame.begin(), frame.end());
}

TEST(SerialFrameBuilder, LineForms) {
    EXPECT_EQ(line(kDefaults, {0x01, 0xAB}), "01AB\n");
    // The CRC is taken over the bytes 01 AB, not over their hex text, and is written as four
    // lower-case digits after the upper-case payload.
    EXPECT_EQ(line(kCrc, {0x01, 0xAB}), "01AB2f40\n");
    // The literal is split because a hex escape takes in every hex digit after it: "\x0201AB"
    // would be one character.
    EXPECT_EQ(line(kStartEnd, {0x01, 0xAB}), "\x02" "01AB\x03");
    EXPECT_EQ(line(SerialFraming{true, 0x02, 0x03, true}, {}), "\x02" "0000\x03");
    EXPECT_EQ(line(kDefaults, {}), "\n");
}

// Runs the chunks through a framer; each delivered frame as hex, each
// failed check as "CRC!".
std::vector<std::string> frame(const SerialFraming& framing, const std::vector<std::string>& chunks) {
    SerialFramer framer(framing);
    std::vector<std::string> out;
    std::vector<uint8_t> payload;
    for (const std::string& chunk : chunks) {
        framer.append(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        // One chunk can complete several frames and next() hands out one per call, so only
        // NeedMore ends the loop.
        for (;;) {
            const auto result = framer.next(payload);
            if (result == SerialFramer::Result::NeedMore) break;
            out.push_back(result == SerialFramer::Result::CrcFailed
                              ? "CRC!"
                              : bytesToHex(payload.data(), static_cast<int>(payload.size())));
        }
    }
    return out;
}

struct FramerCase {
    const char* name;
    SerialFraming framing;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
};

void PrintTo(const FramerCase& c, std::ostream* os) { *os << c.name; }

class SerialFramerTable : public testing::TestWithParam<FramerCase> {};

TEST_P(SerialFramerTable, Frames) {
    EXPECT_EQ(frame(GetParam().framing, GetParam().chunks), GetParam().expected);
}

// Without a start byte a pair that is no hex still takes up a byte: "zz01" gives 00 and 01. CRC
// digits are accepted in either case.
const FramerCase kFramerCases[] = {
    {"defaults", kDefaults, {"01AB\n"}, {"01AB"}},
    {"lower case digits", kDefaults, {"01ab\n"}, {"01AB"}},
    {"two frames in one chunk", kDefaults, {"01\n02AB\n"}, {"01", "02AB"}},
    {"frame split across chunks", kDefaults, {"0", "1A", "B\n"}, {"01AB"}},
    {"empty and one-character frames deliver nothing", kDefaults, {"\n1\n0102\n"}, {"0102"}},
    {"odd digit at the end is dropped", kDefaults, {"01AB3\n"}, {"01AB"}},
    {"without a start byte noise is payload", kDefaults, {"zz01\n"}, {"0001"}},
    {"crc", kCrc, {"01AB2f40\n", "01AB2F40\n"}, {"01AB", "01AB"}},
    {"wrong crc", kCrc, {"01AB2f41\n"}, {"CRC!"}},
    {"wrong crc then good frame in one chunk", kCrc, {"01AB0000\n01AB2f40\n"}, {"CRC!", "01AB"}},
    {"too short to carry a crc", kCrc, {"0102\n"}, {"CRC!"}},
    {"start and end bytes with noise before", kStartEnd, {"noise\x02" "01AB\x03"}, {"01AB"}},
    {"no start byte: dropped", kStartEnd, {"01AB\x03\x02" "CD\x03"}, {"CD"}},
    {"start byte split from its frame", kStartEnd, {"\x02", "01", "AB\x03"}, {"01AB"}},
};
INSTANTIATE_TEST_SUITE_P(Chunks, SerialFramerTable, testing::ValuesIn(kFramerCases));

TEST(SerialFramerBound, FrameJustWithinTheBoundIsDelivered) {
    // Exactly kMaxPending characters are held when the end byte arrives in its own chunk.
    // Comparing with digits needs an even kMaxPending, as an odd last digit is dropped.
    const std::string digits(SerialFramer::kMaxPending, 'A');
    const auto out = frame(kDefaults, {digits, "\n"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], digits);
}

TEST(SerialFramerBound, OverlongFrameIsDroppedAndFramingResumesAfterItsEnd) {
    SerialFramer framer(kDefaults);
    const std::string flood(SerialFramer::kMaxPending + 1, 'A');
    framer.append(reinterpret_cast<const uint8_t*>(flood.data()), flood.size());
    std::vector<uint8_t> payload;
    EXPECT_EQ(framer.next(payload), SerialFramer::Result::NeedMore);
    // The overlong part is not kept, so what a line without end bytes can pile up stays bounded.
    EXPECT_EQ(framer.pendingSize(), 0u);
    // More of the overlong frame, its end, then a good frame.
    EXPECT_EQ(frame(kDefaults, {flood, "BBBB\n01\n"}), std::vector<std::string>{"01"});
}

TEST(SerialFramerBound, WithStartBytesFramingResumesAtTheNextStart) {
    const std::string flood(SerialFramer::kMaxPending + 1, 'A');
    // The overlong frame never ends; the next start byte opens a good frame.
    EXPECT_EQ(frame(kStartEnd, {"\x02" + flood, "AAAA\x02" "01\x03"}), std::vector<std::string>{"01"});
}

}  // namespace
}  // namespace tavim

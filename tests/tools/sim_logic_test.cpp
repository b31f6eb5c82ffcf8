// The simulated device's own logic: line frames, stream framing, answers and
// block series.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <tavim/TAVIM.h>

#include "codec/hex_text.h"
#include "device_behaviour.h"
#include "line_frame.h"
#include "stream_frame.h"

namespace tavim::sim {
namespace {

Bytes hex(const std::string& text) {
    Bytes b(text.size() / 2);
    int n = static_cast<int>(b.size());
    hexToBytes(text, b.data(), &n);
    return b;
}

std::string hexOf(const Bytes& b) { return bytesToHex(b.data(), static_cast<int>(b.size())); }

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<LineFrame> feed(LineFramer& framer, const std::string& text) {
    return framer.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(SimLineFrame, CrcAndEncoding) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16Arc(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xBB3D);
    EXPECT_EQ(crc16Arc(nullptr, 0), 0x0000);

    const Bytes payload = hex("01AB");
    EXPECT_EQ(encodeLine(LineSettings{}, payload.data(), payload.size()), textBytes("01AB\n"));
    LineSettings framed;
    framed.hasStartByte = true;
    framed.startByte = 0x02;
    framed.endByte = 0x03;
    framed.crc = true;
    EXPECT_EQ(encodeLine(framed, payload.data(), payload.size()), textBytes("\x02" "01AB2f40\x03"));
}

TEST(SimLineFrame, FramerCutsDecodesAndChecks) {
    LineSettings crc;
    crc.crc = true;
    LineFramer framer(crc);
    // Two frames in one chunk, the first with an upper-case CRC, then a bad
    // CRC that must not hold back the good frame after it.
    auto frames = feed(framer, "01AB2F40\n01ab2f40\n01AB0000\n0102");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(hexOf(frames[0].payload), "01AB");
    EXPECT_EQ(hexOf(frames[1].payload), "01AB");
    EXPECT_EQ(frames[2].kind, LineFrame::Kind::BadCrc);
    // The rest of a frame split over two chunks.
    const uint8_t split[] = {0x01, 0x02};
    char crcText[8];
    std::snprintf(crcText, sizeof crcText, "%04X\n", crc16Arc(split, 2));
    frames = feed(framer, crcText);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hexOf(frames[0].payload), "0102");

    LineFramer plain(LineSettings{});
    frames = feed(plain, "0G\nABC\n\n");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, LineFrame::Kind::BadHex);
    EXPECT_EQ(frames[1].kind, LineFrame::Kind::BadHex);  // odd length
    EXPECT_EQ(frames[2].kind, LineFrame::Kind::Empty);
}

TEST(SimLineFrame, NoiseBeforeStartByteAndOverlongLines) {
    LineSettings s;
    s.hasStartByte = true;
    s.startByte = 0x02;
    LineFramer framer(s);
    auto frames = feed(framer, "zz\x02" "C0\nnoise\n");
    ASSERT_EQ(frames.size(), 1u);  // the line without a start byte is noise
    EXPECT_EQ(hexOf(frames[0].payload), "C0");
    // What was dropped is told for the log: the bytes before the start byte
    // and the whole line without one, with its end byte.
    DroppedBytes dropped = framer.takeDropped();
    EXPECT_EQ(dropped.count, 8u);
    EXPECT_EQ(dropped.first, textBytes("zznoise\n"));
    EXPECT_EQ(framer.takeDropped().count, 0u);

    LineFramer bounded(LineSettings{});
    const Bytes flood(LineFramer::kMaxLine + 10, 'A');
    EXPECT_TRUE(bounded.feed(flood.data(), flood.size()).empty());
    dropped = bounded.takeDropped();
    EXPECT_EQ(dropped.count, flood.size());
    EXPECT_EQ(dropped.first, Bytes(DroppedBytes::kKept, 'A'));  // bounded, however much came
    frames = feed(bounded, "AB\n");
    ASSERT_EQ(frames.size(), 1u);  // the flood was dropped, framing goes on
    EXPECT_EQ(hexOf(frames[0].payload), "AB");
}

TEST(SimStreamFrame, MessagesEndAtPayloadOrNextStart) {
    StreamFramer f;
    Bytes chunk = hex("FFEE" "C00101C4021122" "C00101C10102" "C00101");
    auto messages = f.feed(chunk.data(), chunk.size());
    ASSERT_EQ(messages.size(), 2u);  // noise skipped; the second ends before the next C0
    EXPECT_EQ(hexOf(messages[0]), "C00101C4021122");
    EXPECT_EQ(hexOf(messages[1]), "C00101C10102");
    EXPECT_EQ(hexOf(f.takeDropped().first), "FFEE");
    // The third has no payload and nothing after it: only quiet ends it.
    EXPECT_TRUE(f.holding());
    EXPECT_EQ(hexOf(f.takeIdleMessage()), "C00101");
    EXPECT_FALSE(f.holding());

    // Split inside an element, long-form length.
    chunk = hex("C00101C48103AA");
    EXPECT_TRUE(f.feed(chunk.data(), chunk.size()).empty());
    EXPECT_TRUE(f.takeIdleMessage().empty());  // an element cut short is not a message
    chunk = hex("BBCC");
    messages = f.feed(chunk.data(), chunk.size());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(hexOf(messages[0]), "C00101C48103AABBCC");
    EXPECT_EQ(f.takeDropped().count, 0u);

    // An element that never completes is given up, and told as dropped.
    chunk = hex("C00101C402AA");
    EXPECT_TRUE(f.feed(chunk.data(), chunk.size()).empty());
    f.clear();
    EXPECT_EQ(hexOf(f.takeDropped().first), "C00101C402AA");
}

TEST(SimStreamFrame, AbsurdLengthResynchronises) {
    StreamFramer f;
    // A length of 4 GiB cannot be waited for; framing restarts at the next C0.
    const Bytes chunk = hex("C084FFFFFFFFC00101C40101");
    const auto messages = f.feed(chunk.data(), chunk.size());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(hexOf(messages[0]), "C00101C40101");
    const DroppedBytes dropped = f.takeDropped();
    EXPECT_EQ(dropped.count, 6u);
    EXPECT_EQ(hexOf(dropped.first), "C084FFFFFFFF");
}

TEST(SimDevice, AnswersRequestsAndEchoesTheRest) {
    DeviceBehaviour device;
    Reaction r = device.onMessage(hex("C00101C10101C20110C402AABB"));
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(hexOf(r.replies[0]), "C00102C10101C20110C30100C402AABB");

    r = device.onMessage(hex("C00101C1020123C20105"));  // no payload
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(hexOf(r.replies[0]), "C00102C1020123C20105C30100");

    r = device.onMessage(hex("01AB"));
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(hexOf(r.replies[0]), "01AB");

    EXPECT_EQ(hexOf(notification(2)), "C00103C10101C20101C30100C40400000002");
}

// The block series BuildTAVIMBlockMessages makes for message, as bytes.
std::vector<Bytes> blocksOf(const Bytes& message, uint32_t blockSize) {
    TAVIMMessageRecord* whole = CreateTAVIMMessageFromBytes(message.data(), static_cast<int32_t>(message.size()));
    std::vector<TAVIMMessageRecord*> records(64, nullptr);
    const int32_t n = BuildTAVIMBlockMessages(whole, blockSize, records.data(), 64);
    ReleaseTAVIMMessage(whole);
    std::vector<Bytes> blocks;
    for (int32_t i = 0; i < n; ++i) {
        blocks.emplace_back(records[i]->messageBytes, records[i]->messageBytes + records[i]->messageLength);
        ReleaseTAVIMMessage(records[i]);
    }
    return blocks;
}

TEST(SimDevice, JoinsBlockSeriesAndAnswersOnce) {
    Bytes payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    TAVIMMessageRecord* request = CreateTAVIMRequestMessage(7, 9, 0xC4, payload.data(), 300);
    const Bytes message(request->messageBytes, request->messageBytes + request->messageLength);
    ReleaseTAVIMMessage(request);

    const std::vector<Bytes> blocks = blocksOf(message, 64);
    ASSERT_GT(blocks.size(), 3u);
    DeviceBehaviour device;
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_TRUE(device.onMessage(blocks[i]).replies.empty()) << "block " << i;
    const Reaction r = device.onMessage(blocks.back());
    ASSERT_EQ(r.replies.size(), 1u);
    TAVIMMessageRecord* answer = CreateTAVIMMessageFromBytes(r.replies[0].data(), static_cast<int32_t>(r.replies[0].size()));
    EXPECT_EQ(answer->messageType, 2);
    EXPECT_EQ(answer->headerC1, 7);
    EXPECT_EQ(answer->headerC2, 9);
    EXPECT_EQ(Bytes(answer->data, answer->data + answer->dataLength), payload);
    ReleaseTAVIMMessage(answer);
}

TEST(SimDevice, LostBlockDropsTheSeriesAndANewHeadStartsOver) {
    const Bytes message = hex("C00101C10103C20104C40A00112233445566778899");
    const std::vector<Bytes> blocks = blocksOf(message, 4);
    ASSERT_EQ(blocks.size(), 1 + (message.size() + 3) / 4);  // the head and slices of 4

    DeviceBehaviour device;
    device.onMessage(blocks[0]);
    device.onMessage(blocks[1]);
    // Block 2 lost: block 3 ends the series, and the blocks after it belong
    // to no series; none of them is answered.
    for (std::size_t i = 3; i < blocks.size(); ++i) EXPECT_TRUE(device.onMessage(blocks[i]).replies.empty()) << i;

    // A head in the middle of a series starts a fresh one that completes.
    device.onMessage(blocks[0]);
    device.onMessage(blocks[1]);
    for (const Bytes& b : blocks) {
        const Reaction r = device.onMessage(b);
        if (&b == &blocks.back()) {
            ASSERT_EQ(r.replies.size(), 1u);
            EXPECT_EQ(hexOf(r.replies[0]), "C00102C10103C20104C30100C40A00112233445566778899");
        } else {
            EXPECT_TRUE(r.replies.empty());
        }
    }
}

TEST(SimDevice, RefusesAHeadThatAnnouncesTooMuch) {
    DeviceBehaviour device;
    // Head block announcing 0x7FFFFFFF bytes.
    const Reaction r = device.onMessage(hex("C00101C10101C20110C4080000" "0400FFFFFF7F"));
    EXPECT_TRUE(r.replies.empty());
    EXPECT_NE(r.note.find("refused"), std::string::npos);
    // A slice that follows belongs to no series and is dropped.
    const Reaction next = device.onMessage(hex("C00101C10101C20110C40501000100AA"));
    EXPECT_TRUE(next.replies.empty());
}

}  // namespace
}  // namespace tavim::sim

// Batches over a serial line through the handle interface: whatever one read
// of the port brings (one frame, a few, many, a frame split across reads down
// to byte by byte, long frames that outgrow the reader's block, bad-CRC
// frames and noise between good ones) reaches the host once each, in line
// order, in callback, queue and inline mode, and the device's counters count
// each frame and each fault once.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "batch_cases.h"
#include "handle_recorder.h"
#include "transport/serial/pty_device.h"
#include "transport/serial/serial_framer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::DeliveryMode;
using tavim::test::HandleRecorder;
using tavim::test::expectEachOnceInOrder;
using tavim::test::numberedOfSize;
using tavim::test::openInMode;
using tavim::test::takeEach;
using tavim::test::PtyDevice;
using Bytes = std::vector<uint8_t>;

std::size_t small(uint32_t) { return 4; }
// Every 50th frame is long (its line up to 56 KB, past what one read of a
// pty brings and past the room left in a block, but within the framer's
// 64 KiB line limit: a longer line is dropped or not depending on how the
// reads cut it); the others are short.
std::size_t someLong(uint32_t n) { return n % 50 == 7 ? 20000 + 30 * n : 4 + n % 300; }
// Sizes that land a frame's end at every offset of a read.
std::size_t everySize(uint32_t n) { return 4 + n % 1021; }

struct LineCase {
    const char* name;
    uint32_t count;
    std::size_t chunk;                     // bytes per write of the device; 0: all at once
    std::size_t (*payloadOf)(uint32_t n);  // each frame's payload size
    bool faults;  // start bytes and CRCs; before every 5th frame a bad-CRC frame and noise
};

const LineCase kCases[] = {
    {"OneFrame", 1, 0, small, false},
    {"AFew", 7, 0, small, false},
    {"ManyInOneWrite", 3000, 0, small, false},  // 37 line bytes each: past 64 KiB
    {"ManyWrites", 20000, 4096, small, false},
    {"SplitAcrossReadsBy7", 2000, 7, small, false},
    {"ByteByByte", 150, 1, small, false},
    {"EveryEndOffset", 1500, 4093, everySize, false},
    {"LongOnes", 300, 0, someLong, false},
    {"BadCrcAndNoiseBetween", 3000, 0, small, true},
    {"BadCrcAndNoiseBetweenByteByByte", 100, 1, small, true},
};

using ModeCase = tavim::test::ModeCase<LineCase>;

// What the device writes, and what the host must make of it.
struct Line {
    std::string text;
    std::vector<Bytes> sent;  // the good frames' payloads, in line order
    uint64_t crcErrors = 0;
    uint64_t noiseBytes = 0;
};

Line lineOf(const LineCase& c) {
    const tavim::SerialFraming framing{c.faults, 0x02, 0x0A, c.faults};
    const auto append = [](std::string& to, const std::vector<uint8_t>& frame) { to.append(frame.begin(), frame.end()); };
    Line line;
    for (uint32_t n = 0; n < c.count; ++n) {
        if (c.faults && n % 5 == 0) {
            // A frame with a wrong CRC digit, then noise before the good one.
            std::vector<uint8_t> bad = tavim::buildSerialFrame(framing, line.sent.empty() ? nullptr : line.sent.back().data(),
                                                               line.sent.empty() ? 0 : static_cast<int>(line.sent.back().size()));
            bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
            append(line.text, bad);
            ++line.crcErrors;
            line.text += "#!";
            line.noiseBytes += 2;
        }
        line.sent.push_back(numberedOfSize(n, c.payloadOf(n)));
        append(line.text, tavim::buildSerialFrame(framing, line.sent.back().data(), static_cast<int>(line.sent.back().size())));
    }
    return line;
}

class Batches : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Batches, EachFrameOnceInLineOrder) {
    const LineCase& c = GetParam().c;
    const DeliveryMode mode = GetParam().mode;
    const Line line = lineOf(c);

    PtyDevice pty;
    HandleRecorder recorder;
    const std::string address =
        "Serial://PORT=" + pty.path() + (c.faults ? ",STARTINGBYTE=0x02,CRCMODE=1" : "");
    tavim::test::OpenDevice device = openInMode(address, mode, recorder);
    ASSERT_TRUE(device) << tavim_last_error();

    // Written from another thread: a full queue holds the reader, and with
    // it the device's writes, until the host takes.
    std::atomic<std::size_t> written{0};
    auto sending = std::async(std::launch::async, [&] {
        const std::size_t chunk = c.chunk == 0 ? line.text.size() : c.chunk;
        for (std::size_t at = 0; at < line.text.size(); at += chunk) {
            if (!pty.sendWithin(line.text.substr(at, std::min(chunk, line.text.size() - at)), 30000, written)) return false;
        }
        return true;
    });

    std::vector<Bytes> got;
    const auto drops = [&device] {
        tavim_device_stats stats{};
        if (tavim_stats(device.get(), &stats) != TAVIM_OK) return std::string("no stats");
        return "dropped " + std::to_string(stats.dropped_messages) + " frames, " + std::to_string(stats.crc_errors) +
               " with a bad CRC";
    };
    takeEach(device.get(), mode, recorder, line.sent.size(), c.payloadOf, drops, &got);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sending.get());
    // Nothing more, and each frame and each fault counted once.
    expectEachOnceInOrder(device.get(), mode, got, line.sent);
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device.get(), &stats), TAVIM_OK);
    EXPECT_EQ(stats.messages_in, line.sent.size());
    EXPECT_EQ(stats.crc_errors, line.crcErrors);
    EXPECT_EQ(stats.dropped_bytes, line.noiseBytes);
    EXPECT_EQ(stats.dropped_messages, 0u);
    device.reset();
    EXPECT_EQ(recorder.data().size(), mode == DeliveryMode::queue ? 0u : line.sent.size());
}

INSTANTIATE_TEST_SUITE_P(Serial, Batches, ::testing::ValuesIn(tavim::test::inEveryMode(kCases)),
                         tavim::test::modeCaseName<LineCase>);

}  // namespace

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

#include "handle_recorder.h"
#include "numbered_messages.h"
#include "transport/serial/pty_device.h"
#include "transport/serial/serial_framer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::HandleRecorder;
using tavim::test::PtyDevice;
using Bytes = std::vector<uint8_t>;

// A notification numbered n with a payload of `payload` bytes (at least 4),
// the number in its last four.
Bytes numberedOfSize(uint32_t n, std::size_t payload) {
    if (payload <= 4) return tavim::test::numbered(n);
    Bytes m = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4};
    if (payload < 0x80) {
        m.push_back(static_cast<uint8_t>(payload));
    } else {
        m.insert(m.end(), {0x82, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)});
    }
    for (std::size_t i = 0; i + 4 < payload; ++i) m.push_back(static_cast<uint8_t>(n + i));
    m.insert(m.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    return m;
}

std::size_t small(uint32_t) { return 4; }
// Every 50th frame is long (its line up to 60 KB, past what one read of a
// pty brings and past the room left in a block); the others are short.
std::size_t someLong(uint32_t n) { return n % 50 == 7 ? 20000 + 50 * n : 4 + n % 300; }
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

enum class Mode { callbacks, queue, inlined };

struct ModeCase {
    LineCase line;
    Mode mode;
};

std::string caseName(const ::testing::TestParamInfo<ModeCase>& info) {
    static const char* const modes[] = {"Callbacks", "Queue", "Inline"};
    return std::string(info.param.line.name) + modes[static_cast<int>(info.param.mode)];
}

std::vector<ModeCase> allCases() {
    std::vector<ModeCase> all;
    for (const Mode mode : {Mode::callbacks, Mode::queue, Mode::inlined}) {
        for (const LineCase& c : kCases) all.push_back({c, mode});
    }
    return all;
}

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
    const LineCase& c = GetParam().line;
    const Mode mode = GetParam().mode;
    const Line line = lineOf(c);

    PtyDevice pty;
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    tavim_open_options options;
    tavim_open_options_init(&options);
    if (mode == Mode::inlined) options.flags = TAVIM_OPEN_INLINE;
    const std::string address =
        "Serial://PORT=" + pty.path() + (c.faults ? ",STARTINGBYTE=0x02,CRCMODE=1" : "");
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex(address.c_str(), &options, mode == Mode::queue ? nullptr : &events,
                            mode == Mode::queue ? nullptr : &recorder, &device),
              TAVIM_OK)
        << tavim_last_error();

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
    if (mode == Mode::queue) {
        std::vector<uint8_t> buffer(64 * 1024);
        for (std::size_t n = 0; n < line.sent.size(); ++n) {
            int length = 0;
            const int result = tavim_receive(device, 20000, buffer.data(), static_cast<int>(buffer.size()), &length);
            ASSERT_EQ(result, TAVIM_OK) << "frame " << n << ": " << tavim_last_error();
            got.emplace_back(buffer.begin(), buffer.begin() + length);
        }
    } else {
        ASSERT_TRUE(recorder.waitForData(line.sent.size(), 30s)) << recorder.data().size() << " of " << line.sent.size();
        ASSERT_TRUE(recorder.waitForMessages(line.sent.size(), 10s));
        got = recorder.data();
        const auto messages = recorder.messages();
        ASSERT_EQ(messages.size(), line.sent.size());
        for (std::size_t n = 0; n < messages.size(); ++n) {
            ASSERT_EQ(messages[n].payload.size(), std::max<std::size_t>(4, c.payloadOf(static_cast<uint32_t>(n)))) << n;
        }
    }
    ASSERT_TRUE(sending.get());
    ASSERT_EQ(got.size(), line.sent.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
        ASSERT_EQ(tavim::test::numberOf(got[n]), n) << "at " << n;
        ASSERT_EQ(got[n], line.sent[n]) << "bytes of frame " << n;
    }

    // Nothing more, and each frame and each fault counted once.
    if (mode == Mode::queue) {
        uint8_t one[64];
        int length = 0;
        EXPECT_EQ(tavim_receive(device, 50, one, sizeof one, &length), TAVIM_E_TIMEOUT);
    }
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
    EXPECT_EQ(stats.messages_in, line.sent.size());
    EXPECT_EQ(stats.crc_errors, line.crcErrors);
    EXPECT_EQ(stats.dropped_bytes, line.noiseBytes);
    EXPECT_EQ(stats.dropped_messages, 0u);
    tavim_close(device);
    EXPECT_EQ(recorder.data().size(), mode == Mode::queue ? 0u : line.sent.size());
}

INSTANTIATE_TEST_SUITE_P(Serial, Batches, ::testing::ValuesIn(allCases()), caseName);

}  // namespace

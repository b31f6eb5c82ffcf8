// Batches over TCP through the handle interface: whatever one read brings
// (one message, a few, a full read of them, a message split across reads,
// long messages that outgrow a block) reaches the host once each, in stream
// order, in callback, queue and inline mode, and the device's counters
// count each message once.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "handle_recorder.h"
#include "numbered_messages.h"
#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::HandleRecorder;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<uint8_t>;

// A notification numbered n with a payload of `payload` bytes (at least 4),
// the number in its last four; long-form lengths past 127 bytes.
Bytes numberedOfSize(uint32_t n, std::size_t payload) {
    if (payload <= 4) return tavim::test::numbered(n);
    Bytes m = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4};
    if (payload < 0x80) {
        m.push_back(static_cast<uint8_t>(payload));
    } else if (payload <= 0xFFFF) {
        m.insert(m.end(), {0x82, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)});
    } else {
        m.insert(m.end(), {0x83, static_cast<uint8_t>(payload >> 16), static_cast<uint8_t>(payload >> 8),
                           static_cast<uint8_t>(payload)});
    }
    for (std::size_t i = 0; i + 4 < payload; ++i) m.push_back(static_cast<uint8_t>(n + i));
    m.insert(m.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    return m;
}

struct BatchCase {
    const char* name;
    uint32_t count;
    std::size_t chunk;                      // bytes per peer send; 0: all at once
    std::size_t (*payloadOf)(uint32_t n);  // each message's payload size
};

std::size_t small(uint32_t) { return 4; }
// Every 50th message outgrows the reader's block; the others are short.
std::size_t someLong(uint32_t n) { return n % 50 == 7 ? 70000 + n : 4 + n % 300; }
// Sizes that land a message's end at every offset of a read.
std::size_t everySize(uint32_t n) { return 4 + n % 1021; }

const BatchCase kCases[] = {
    {"OneMessage", 1, 0, small},
    {"AFew", 7, 0, small},
    {"OneFullRead", 64 * 1024 / 18 + 1, 0, small},  // 18 B each: just past 64 KiB
    {"ManyReads", 20000, 0, small},
    {"SplitAcrossReadsBy7", 3000, 7, small},
    {"ByteByByte", 200, 1, small},
    {"EveryEndOffset", 2000, 4093, everySize},
    {"LongOnesOutgrowTheBlock", 400, 0, someLong},
    {"LongOnesInPieces", 200, 30000, someLong},
};

enum class Mode { callbacks, queue, inlined };

struct ModeCase {
    BatchCase batch;
    Mode mode;
};

std::string caseName(const ::testing::TestParamInfo<ModeCase>& info) {
    static const char* const modes[] = {"Callbacks", "Queue", "Inline"};
    return std::string(info.param.batch.name) + modes[static_cast<int>(info.param.mode)];
}

std::vector<ModeCase> allCases() {
    std::vector<ModeCase> all;
    for (const Mode mode : {Mode::callbacks, Mode::queue, Mode::inlined}) {
        for (const BatchCase& c : kCases) all.push_back({c, mode});
    }
    return all;
}

uint32_t numberOf(const Bytes& m) { return tavim::test::numberOf(m); }

// What the framing threw away, for a failure's message: a peer stalled past
// the idle time in the middle of a message (a loaded machine) has its
// message dropped by the framing's rule.
std::string dropsOf(tavim_device* device) {
    tavim_device_stats stats{};
    if (tavim_stats(device, &stats) != TAVIM_OK) return "no stats";
    return "dropped " + std::to_string(stats.dropped_messages) + " messages, " + std::to_string(stats.dropped_bytes) +
           " bytes";
}

class Batches : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Batches, EachMessageOnceInStreamOrder) {
    const BatchCase& c = GetParam().batch;
    const Mode mode = GetParam().mode;
    std::vector<Bytes> sent;
    Bytes stream;
    for (uint32_t n = 0; n < c.count; ++n) {
        sent.push_back(numberedOfSize(n, c.payloadOf(n)));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }

    LoopbackListener listener;
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    tavim_open_options options;
    tavim_open_options_init(&options);
    if (mode == Mode::inlined) options.flags = TAVIM_OPEN_INLINE;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex(listener.address().c_str(), &options, mode == Mode::queue ? nullptr : &events,
                            mode == Mode::queue ? nullptr : &recorder, &device),
              TAVIM_OK)
        << tavim_last_error();
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    // Sent from another thread: a full queue holds the reader, and with it
    // the peer's sends, until the host takes.
    auto sending = std::async(std::launch::async, [&] {
        const std::size_t chunk = c.chunk == 0 ? stream.size() : c.chunk;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            if (!peer.send(stream.data() + at, std::min(chunk, stream.size() - at))) return false;
        }
        return true;
    });

    std::vector<Bytes> got;
    if (mode == Mode::queue) {
        std::vector<uint8_t> buffer(256 * 1024);
        for (uint32_t n = 0; n < c.count; ++n) {
            int length = 0;
            const int result = tavim_receive(device, 20000, buffer.data(), static_cast<int>(buffer.size()), &length);
            ASSERT_EQ(result, TAVIM_OK) << "message " << n << ": " << tavim_last_error() << "; " << dropsOf(device);
            got.emplace_back(buffer.begin(), buffer.begin() + length);
        }
    } else {
        ASSERT_TRUE(recorder.waitForData(c.count, 30s)) << recorder.data().size() << " of " << c.count << "; "
                                                        << dropsOf(device);
        ASSERT_TRUE(recorder.waitForMessages(c.count, 10s));
        got = recorder.data();
        const auto messages = recorder.messages();
        ASSERT_EQ(messages.size(), c.count);
        for (uint32_t n = 0; n < c.count; ++n) {
            ASSERT_EQ(messages[n].payload.size(), c.payloadOf(n) <= 4 ? 4u : c.payloadOf(n)) << n;
        }
    }
    ASSERT_TRUE(sending.get());
    ASSERT_EQ(got.size(), c.count);
    for (uint32_t n = 0; n < c.count; ++n) {
        ASSERT_EQ(numberOf(got[n]), n) << "at " << n;
        ASSERT_EQ(got[n], sent[n]) << "bytes of message " << n;
    }

    // Nothing more, and each message counted once.
    if (mode == Mode::queue) {
        uint8_t one[64];
        int length = 0;
        EXPECT_EQ(tavim_receive(device, 50, one, sizeof one, &length), TAVIM_E_TIMEOUT);
    }
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
    EXPECT_EQ(stats.messages_in, c.count);
    EXPECT_EQ(stats.bytes_in, stream.size());
    EXPECT_EQ(stats.dropped_bytes, 0u);
    tavim_close(device);
    EXPECT_EQ(recorder.data().size(), mode == Mode::queue ? 0u : c.count);
}

INSTANTIATE_TEST_SUITE_P(Tcp, Batches, ::testing::ValuesIn(allCases()), caseName);

}  // namespace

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

#include "batch_cases.h"
#include "handle_recorder.h"
#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::DeliveryMode;
using tavim::test::HandleRecorder;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using tavim::test::expectEachOnceInOrder;
using tavim::test::numberedOfSize;
using tavim::test::openInMode;
using tavim::test::takeEach;
using Bytes = std::vector<uint8_t>;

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

using ModeCase = tavim::test::ModeCase<BatchCase>;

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
    const BatchCase& c = GetParam().c;
    const DeliveryMode mode = GetParam().mode;
    std::vector<Bytes> sent;
    Bytes stream;
    for (uint32_t n = 0; n < c.count; ++n) {
        sent.push_back(numberedOfSize(n, c.payloadOf(n)));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }

    LoopbackListener listener;
    HandleRecorder recorder;
    tavim::test::OpenDevice device = openInMode(listener.address(), mode, recorder);
    ASSERT_TRUE(device) << tavim_last_error();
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
    takeEach(device.get(), mode, recorder, c.count, c.payloadOf, [&] { return dropsOf(device.get()); }, &got);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sending.get());
    // Nothing more, and each message counted once.
    expectEachOnceInOrder(device.get(), mode, got, sent);
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device.get(), &stats), TAVIM_OK);
    EXPECT_EQ(stats.messages_in, c.count);
    EXPECT_EQ(stats.bytes_in, stream.size());
    EXPECT_EQ(stats.dropped_bytes, 0u);
    device.reset();
    EXPECT_EQ(recorder.data().size(), mode == DeliveryMode::queue ? 0u : c.count);
}

INSTANTIATE_TEST_SUITE_P(Tcp, Batches, ::testing::ValuesIn(tavim::test::inEveryMode(kCases)),
                         tavim::test::modeCaseName<BatchCase>);

}  // namespace

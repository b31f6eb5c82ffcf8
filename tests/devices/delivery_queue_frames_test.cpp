// A TCP frame queue cutting a stream in its blocks and a delivery queue taking
// its batches, as a socket reader and a delivery thread use them: every
// message comes out once, in order, with its bytes intact, whatever the reads
// and the queue's bounds. A batch put into an empty queue it fits goes in by
// a swap of its views; the rest go in view by view as room comes. Wrong
// counts of the runs or references show as lost, doubled or overwritten
// messages: the reader goes on receiving into blocks the queue no longer
// holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "devices/delivery_queue.h"
#include "transport/socket/frame_queue.h"

namespace tavim {
namespace {

using namespace std::chrono_literals;

// Message n: C0 03, C1 01, C2 20, C3 00, then a payload of n (4 bytes) and
// n % 50 bytes that follow from n, so a message written over shows.
std::vector<uint8_t> message(uint32_t n) {
    std::vector<uint8_t> m = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4};
    const std::size_t fill = n % 50;
    m.push_back(static_cast<uint8_t>(4 + fill));
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(n >> shift));
    for (std::size_t j = 0; j < fill; ++j) m.push_back(static_cast<uint8_t>(n * 7 + j));
    return m;
}
uint32_t numberOf(const uint8_t* m) {
    return static_cast<uint32_t>(m[14]) << 24 | static_cast<uint32_t>(m[15]) << 16 |
           static_cast<uint32_t>(m[16]) << 8 | m[17];
}

struct Case {
    const char* name;
    std::vector<std::size_t> reads;  // read sizes, in turn
    uint32_t messages;
    std::size_t maxDeliveries, maxBytes;
    bool swaps;  // some batch must go in whole (the queue empty and the batch within its bounds)
    bool oneAtATime = false;  // take, not takeAll
};

TEST(DeliveryQueueFrames, EveryMessageOnceInOrderIntactWhateverTheReadsAndBounds) {
    const std::vector<Case> cases = {
        {"byte by byte", {1}, 1500, 1024, 64 * 1024, true},
        {"a message or two a read", {37}, 20000, 1024, 64 * 1024, true},
        {"whole blocks", {64 * 1024}, 40000, 4096, 1024 * 1024, true},
        {"mixed reads", {1, 13, 700, 64 * 1024, 3, 5000}, 40000, 4096, 1024 * 1024, true},
        {"bound of 7", {64 * 1024, 300}, 20000, 7, 1024 * 1024, false},
        {"bound of 600 bytes", {64 * 1024, 41}, 20000, 1024, 600, false},
        {"bound of one block", {64 * 1024, 9000}, 40000, 1024, 64 * 1024, false},
        {"one at a time, mixed reads", {1, 13, 700, 64 * 1024, 3, 5000}, 40000, 1024, 64 * 1024, true, true},
        {"one at a time, bound of 7", {64 * 1024, 300}, 20000, 7, 1024 * 1024, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream;
        for (uint32_t n = 0; n < c.messages; ++n) {
            const std::vector<uint8_t> m = message(n);
            stream.insert(stream.end(), m.begin(), m.end());
        }
        DeliveryQueue queue(c.maxDeliveries, c.maxBytes);
        std::atomic<uint64_t> swapped{0}, batches{0};
        framequeue frames(
            framequeue::BatchHandler([&](const FrameBatch& batch) {
                ++batches;
                queue.putBatch(batch);
                if (batch.owner != nullptr && batch.owner->empty()) ++swapped;
            }),
            std::chrono::milliseconds(0), framequeue::IdleTimer::byOwner);
        struct CloseAtEnd {
            DeliveryQueue& queue;
            ~CloseAtEnd() { queue.close(); }
        } const closeAtEnd{queue};

        // The taker checks each delivery when it takes it: by then the reader
        // may have gone on into the next blocks. takeAll as the delivery
        // thread takes, or take (into a buffer, as tavim_receive takes).
        const auto check = [&](const uint8_t* bytes, std::size_t length, uint32_t next) -> std::string {
            const std::vector<uint8_t> expected = message(next);
            if (length < 18) return "a short delivery at " + std::to_string(next);
            if (numberOf(bytes) != next) {
                return "message " + std::to_string(numberOf(bytes)) + " where " + std::to_string(next) + " was due";
            }
            if (length != expected.size() || std::memcmp(bytes, expected.data(), length) != 0) {
                return "message " + std::to_string(next) + " written over";
            }
            return {};
        };
        const auto take = [&]() -> std::string {
            DeliveryQueue::Batch batch;
            uint8_t buffer[128];
            for (uint32_t next = 0; next < c.messages;) {
                if (c.oneAtATime) {
                    std::size_t length = 0;
                    if (queue.take(buffer, sizeof buffer, &length, 10s) != DeliveryQueue::Take::delivery) {
                        return "no delivery at " + std::to_string(next);
                    }
                    const std::string fault = check(buffer, length, next++);
                    if (!fault.empty()) return fault;
                    continue;
                }
                if (queue.takeAll(batch) != DeliveryQueue::Take::delivery) return "the queue ended at " + std::to_string(next);
                for (const DeliveryQueue::Delivery& d : batch) {
                    const std::string fault = check(d.bytes, d.length, next++);
                    if (!fault.empty()) return fault;
                }
            }
            return {};
        };
        auto taking = std::async(std::launch::async, [&] {
            std::string fault = take();
            if (!fault.empty()) queue.close();  // the reader's put gives up
            return fault;
        });

        std::size_t at = 0;
        for (std::size_t r = 0; at < stream.size(); ++r) {
            const std::size_t want = std::min(c.reads[r % c.reads.size()], stream.size() - at);
            const auto [room, most] = frames.receiveRoom(1, want);
            const std::size_t n = std::min(most, want);
            std::memcpy(room, stream.data() + at, n);
            frames.received(n);
            at += n;
            frames.extractFrames();
        }
        ASSERT_EQ(taking.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(taking.get(), "");
        EXPECT_EQ(frames.heldBytes(), 0u);
        if (c.swaps) {
            EXPECT_GT(swapped.load(), 0u) << "no batch of " << batches.load() << " went in whole";
        }
        // Nothing more is queued: no delivery was doubled.
        DeliveryQueue::Batch rest;
        queue.stopTaking(true);
        EXPECT_EQ(queue.takeAll(rest), DeliveryQueue::Take::ended);
    }
}

}  // namespace
}  // namespace tavim

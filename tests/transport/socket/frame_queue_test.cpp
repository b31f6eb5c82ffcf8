#include "transport/socket/frame_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include "stream_bytes.h"

namespace {

using tavim::framequeue;
using namespace tavim::test::stream;
using namespace std::chrono_literals;

// Collects what a queue hands out; safe to wait on from the test thread.
struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> got;

    framequeue::FrameHandler handler() {
        return [this](Bytes frame) {
            std::lock_guard<std::mutex> hold(lock);
            got.push_back(std::move(frame));
            changed.notify_all();
        };
    }
    std::vector<Bytes> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return got;
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return got.size() >= count; });
    }
};

void feed(framequeue& q, const Bytes& chunk) {
    q.appendBytes(chunk.data(), static_cast<int>(chunk.size()));
    q.extractFrames();
}




struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> expected;
};

class FrameQueueCases : public ::testing::TestWithParam<Case> {};

TEST_P(FrameQueueCases, CutsTheStreamIntoMessages) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    for (const Bytes& chunk : GetParam().chunks) feed(q, chunk);
    EXPECT_EQ(frames.snapshot(), GetParam().expected);
}

const Bytes kLong256 = Bytes{0xC0, 0x01, 0x02, 0xC4, 0x82, 0x01, 0x00} + Bytes(256, 0x5A);

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameQueueCases,
    ::testing::Values(
        Case{"OneChunk", {kMessage}, {kMessage}},
        Case{"TwoInOneChunk", {kMessage + kMessage}, {kMessage, kMessage}},
        Case{"NoiseBeforeStart", {Bytes{0x01, 0xFF, 0x00} + kMessage}, {kMessage}},
        Case{"SplitAfterPayloadTag", {{0xC0, 0x01, 0x02, 0xC4}, {0x02, 0xAA, 0xBB}}, {kMessage}},
        Case{"ByteByByte",
             {{0xC0}, {0x01}, {0x02}, {0xC4}, {0x02}, {0xAA}, {0xBB}},
             {kMessage}},
        Case{"LongFormLength", {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}},
             {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}}},
        Case{"TwoByteLengthSplit",
             {Bytes(kLong256.begin(), kLong256.begin() + 100), Bytes(kLong256.begin() + 100, kLong256.end())},
             {kLong256}},
        Case{"StructuredPayloadEnds", {{0xC0, 0x01, 0x03, 0xE0, 0x01, 0x7F, 0x55}}, {{0xC0, 0x01, 0x03, 0xE0, 0x01, 0x7F}}},
        Case{"LengthByte80IsEmpty", {{0xC0, 0x01, 0x02, 0xC4, 0x80}}, {{0xC0, 0x01, 0x02, 0xC4, 0x80}}},
        // A count with its top bit set reads as 0; more than four length
        // bytes shift the earlier ones out (here leaving 1).
        Case{"NegativeLengthIsEmpty", {{0xC0, 0x01, 0x02, 0xC4, 0x84, 0x80, 0x00, 0x00, 0x00}},
             {{0xC0, 0x01, 0x02, 0xC4, 0x84, 0x80, 0x00, 0x00, 0x00}}},
        Case{"FiveLengthBytes", {{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x07, 0x00, 0x00, 0x00, 0x01, 0xEE}},
             {{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x07, 0x00, 0x00, 0x00, 0x01, 0xEE}}},
        Case{"NoPayloadEndsAtNextStart", {kNoPayload + kMessage}, {kNoPayload, kMessage}},
        Case{"UnfinishedWaits", {{0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA}}, {}},
        Case{"NoStartAtAll", {{0x01, 0x02, 0x03}}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(FrameQueue, IdlePassDeliversATrailingC3MessageThenEmpties) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    feed(q, kNoPayload);
    EXPECT_TRUE(frames.snapshot().empty());
    q.runIdlePass();
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kNoPayload});
    EXPECT_EQ(q.heldBytes(), 0u);

    feed(q, {0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA});  // never finished
    q.runIdlePass();
    EXPECT_EQ(frames.snapshot().size(), 1u);
    EXPECT_EQ(q.heldBytes(), 0u);
}

TEST(FrameQueue, TimerDeliversAfterTheIdleDelay) {
    Frames frames;
    framequeue q(frames.handler(), 30ms);
    const auto start = std::chrono::steady_clock::now();
    feed(q, kNoPayload);
    ASSERT_TRUE(frames.waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kNoPayload});
}

TEST(FrameQueue, IdlePassKeepsBytesThatCameAfterItWasScheduled) {
    Frames frames;
    framequeue q(frames.handler(), 30ms);
    feed(q, {0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA});  // schedules the pass
    // Bytes arrive, but their extraction has not run when the pass is due:
    // the stream is busy, so the pass must leave them alone.
    const Bytes more{0xBB, 0xCC, 0xDD};
    q.appendBytes(more.data(), static_cast<int>(more.size()));
    ASSERT_EQ(q.heldBytes(), 9u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (q.idlePassesDue() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(q.idlePassesDue(), 1u);
    EXPECT_EQ(q.heldBytes(), 9u);  // still there, not thrown away
    feed(q, {0xEE});               // the last byte completes the message
    ASSERT_TRUE(frames.waitFor(1));
    EXPECT_EQ(frames.snapshot()[0], (Bytes{0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
}

TEST(FrameQueue, MessageAcrossTheRingEnd) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    // 7 header bytes + 8183 = 8190: afterwards the next byte goes to position 8190.
    feed(q, payloadMessage(8183));
    const Bytes crossing{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC};
    feed(q, Bytes(crossing.begin(), crossing.begin() + 3));
    feed(q, Bytes(crossing.begin() + 3, crossing.end()));
    const auto got = frames.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 8190u);
    EXPECT_EQ(got[1], crossing);
}

TEST(FrameQueue, MoreThanTheRingInOneAppendLosesNothing) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    Bytes burst;
    std::vector<Bytes> expected;
    for (int i = 0; burst.size() < 3 * framequeue::kRingSize; ++i) {
        expected.push_back(payloadMessage(static_cast<size_t>(i % 200), static_cast<uint8_t>(i)));
        burst.insert(burst.end(), expected.back().begin(), expected.back().end());
    }
    feed(q, burst);
    EXPECT_EQ(frames.snapshot(), expected);
    EXPECT_EQ(q.heldBytes(), 0u);
}

TEST(FrameQueue, MessageLongerThanTheRingIsDroppedAndTheStreamGoesOn) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    const Bytes huge = payloadMessage(3 * framequeue::kRingSize);  // can never fit
    for (size_t at = 0; at < huge.size(); at += 1000) {
        feed(q, Bytes(huge.begin() + static_cast<long>(at),
                      huge.begin() + static_cast<long>(std::min(huge.size(), at + 1000))));
        EXPECT_LE(q.heldBytes(), framequeue::kCapacity);
    }
    feed(q, kMessage);
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kMessage});
}

TEST(FrameQueue, DestroyedWithAPassPending) {
    Frames frames;
    for (int i = 0; i < 20; ++i) {
        framequeue q(frames.handler(), 1ms);
        feed(q, kNoPayload);
    }  // each destruction ends its timer; sanitizers catch a pass on a dead queue
    SUCCEED();
}

}  // namespace

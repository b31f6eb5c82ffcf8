// tavim_receive's take through the queue's hand: several takers, the hand's
// deliveries counted against the bounds and the wait signal, and a close
// while a hand is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "devices/delivery_queue.h"
#include "platform/wait_signal.h"

namespace tavim {
namespace {

using namespace std::chrono_literals;

// Four-byte numbered deliveries in blocks of a transport's pool, perBlock to
// a block, as a reader's batch hands them over.
struct NumberedViews {
    std::shared_ptr<BlockPool> pool = BlockPool::make(256, 4);
    std::vector<BlockRef> blocks;
    std::vector<FrameView> views;
    NumberedViews(uint32_t first, std::size_t count, std::size_t perBlock) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i % perBlock == 0) blocks.push_back(pool->take(4 * perBlock));
            uint8_t* at = blocks.back().data() + 4 * (i % perBlock);
            const uint32_t n = first + static_cast<uint32_t>(i);
            std::memcpy(at, &n, 4);
            views.push_back(FrameView{at, 4, blocks.back().get()});
        }
    }
    FrameBatch batch() const { return FrameBatch{views.data(), views.size()}; }
};

bool signalled(const platform::WaitSignal& signal) {
    const platform::WaitSignal* one[] = {&signal};
    return platform::WaitSignal::waitAny(one, 1, 0) == 0;
}

// Ends every wait of the test's threads when a check fails half-way.
struct CloseAtEnd {
    DeliveryQueue& queue;
    ~CloseAtEnd() { queue.close(); }
};

// Takers on several threads against a stream of views and copies: every
// delivery reaches exactly one taker, each taker gets its share in order,
// and the end reaches every taker once the hand and the queue are empty.
TEST(DeliveryQueueHand, SeveralTakersGetEachDeliveryOnceAndInOrder) {
    constexpr uint32_t kCount = 20000;
    constexpr std::size_t kBound = 64;
    for (const int takers : {1, 3, 6}) {
        SCOPED_TRACE(takers);
        DeliveryQueue queue(kBound, 1 << 20);
        const CloseAtEnd closeAtEnd{queue};
        std::vector<std::future<std::vector<uint32_t>>> taking;
        for (int t = 0; t < takers; ++t) {
            taking.push_back(std::async(std::launch::async, [&] {
                std::vector<uint32_t> got;
                for (;;) {
                    uint32_t n = 0;
                    std::size_t length = 0;
                    const DeliveryQueue::Take took = queue.take(reinterpret_cast<uint8_t*>(&n), 4, &length, 10s);
                    if (took != DeliveryQueue::Take::delivery || length != 4) break;
                    got.push_back(n);
                }
                return got;
            }));
        }
        // Batches of views in blocks of up to 7 deliveries, and now and then
        // a copy, the way a one-message transport puts them.
        for (uint32_t next = 0; next < kCount;) {
            if (next % 5 == 0) {
                ASSERT_TRUE(queue.put(reinterpret_cast<const uint8_t*>(&next), 4));
                ++next;
                continue;
            }
            const std::size_t count = std::min<std::size_t>(1 + next % 300, kCount - next);
            const NumberedViews views(next, count, 7);
            ASSERT_TRUE(queue.putBatch(views.batch()));
            next += static_cast<uint32_t>(count);
        }
        queue.stopTaking(true);
        std::vector<uint32_t> all;
        for (auto& t : taking) {
            ASSERT_EQ(t.wait_for(20s), std::future_status::ready) << "a taker did not see the end";
            const std::vector<uint32_t> got = t.get();
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
            EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a delivery given twice";
            all.insert(all.end(), got.begin(), got.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), kCount);
        for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(all[i], i);
        EXPECT_LE(queue.peak(), kBound);
    }
}

// With part of the queue in the hand, the bound still counts it: a put
// finds room for one delivery only, the peak never passes the bound, and the
// wait signal stays set while only the hand holds deliveries.
TEST(DeliveryQueueHand, TheHandCountsAgainstTheBoundAndTheWaitSignal) {
    constexpr std::size_t kBound = 16;
    DeliveryQueue queue(kBound, 1024);
    const CloseAtEnd closeAtEnd{queue};
    platform::WaitSignal signal;
    ASSERT_TRUE(signal.valid());
    queue.attachSignal(&signal);
    const NumberedViews first(0, kBound, 16);
    ASSERT_TRUE(queue.putBatch(first.batch()));
    const auto takeOne = [&] {
        uint32_t n = 0;
        std::size_t length = 0;
        EXPECT_EQ(queue.take(reinterpret_cast<uint8_t*>(&n), 4, &length, 5s), DeliveryQueue::Take::delivery);
        return n;
    };
    EXPECT_EQ(takeOne(), 0u);  // the rest of a hand is out of the queue now
    // The delivery given out left room for one; the hand's others still
    // take theirs, so a batch after it waits.
    const uint32_t sixteen = kBound;
    auto one = std::async(std::launch::async,
                          [&] { return queue.put(reinterpret_cast<const uint8_t*>(&sixteen), 4); });
    ASSERT_EQ(one.wait_for(5s), std::future_status::ready) << "a delivery given out still counts";
    EXPECT_TRUE(one.get());
    const NumberedViews more(kBound + 1, 3, 3);
    auto putting = std::async(std::launch::async, [&] { return queue.putBatch(more.batch()); });
    EXPECT_EQ(putting.wait_for(100ms), std::future_status::timeout) << "the hand's deliveries do not count";
    EXPECT_EQ(queue.peak(), kBound);
    std::vector<uint32_t> got;
    for (uint32_t i = 1; i < kBound + 4; ++i) {
        got.push_back(takeOne());
        EXPECT_LE(queue.peak(), kBound) << i;
    }
    ASSERT_EQ(putting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(putting.get());
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
    EXPECT_FALSE(signalled(signal));

    // One delivery left in the hand, none in the queue: still ready.
    const NumberedViews two(100, 2, 2);
    ASSERT_TRUE(queue.putBatch(two.batch()));
    EXPECT_EQ(takeOne(), 100u);
    EXPECT_TRUE(signalled(signal));
    uint8_t small[2];
    std::size_t length = 0;
    // Too large for the buffer: it stays at the front, the signal set.
    EXPECT_EQ(queue.take(small, sizeof small, &length, 0ms), DeliveryQueue::Take::tooLarge);
    EXPECT_EQ(length, 4u);
    EXPECT_FALSE(queue.takeFromHand(small, sizeof small, &length));
    EXPECT_TRUE(signalled(signal));
    EXPECT_EQ(takeOne(), 101u);
    EXPECT_FALSE(signalled(signal));
}

// A close while a taker holds a hand with deliveries left: later takes say
// closed (nothing of the hand comes out), the hand's references on the
// transport's blocks are let go, and takers asleep on the empty queue wake.
TEST(DeliveryQueueHand, CloseDropsTheHandAndWakesEveryTaker) {
    DeliveryQueue queue(64, 1024);
    NumberedViews views(0, 10, 10);
    ASSERT_TRUE(queue.putBatch(views.batch()));
    uint32_t n = 0;
    std::size_t length = 0;
    ASSERT_EQ(queue.take(reinterpret_cast<uint8_t*>(&n), 4, &length, 5s), DeliveryQueue::Take::delivery);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(views.blocks.front().sole());
    queue.close();
    EXPECT_TRUE(views.blocks.front().sole()) << "the closed hand still holds the block";
    EXPECT_FALSE(queue.takeFromHand(reinterpret_cast<uint8_t*>(&n), 4, &length));
    EXPECT_EQ(queue.take(reinterpret_cast<uint8_t*>(&n), 4, &length, 5s), DeliveryQueue::Take::closed);

    DeliveryQueue empty(64, 1024);
    std::vector<std::future<DeliveryQueue::Take>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            uint32_t out = 0;
            std::size_t got = 0;
            std::optional<std::chrono::milliseconds> limit;
            if (i % 2 == 0) limit = 20s;  // with a time limit and without
            return empty.take(reinterpret_cast<uint8_t*>(&out), 4, &got, limit);
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (empty.sleepingTakers() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(empty.sleepingTakers(), 4);
    empty.close();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(w.get(), DeliveryQueue::Take::closed);
    }
}

// A queue the reader keeps from running empty: what takes give out does not
// stay behind in the queue (its slots stay bounded however long it runs),
// and every delivery still comes once, in order.
TEST(DeliveryQueueHand, AQueueThatNeverRunsEmptyStaysBounded) {
    constexpr std::size_t kBound = 256;
    DeliveryQueue queue(kBound, 1 << 20);
    const CloseAtEnd closeAtEnd{queue};
    uint32_t put = 0, next = 0;
    const auto take = [&] {
        uint32_t n = 0;
        std::size_t length = 0;
        ASSERT_EQ(queue.take(reinterpret_cast<uint8_t*>(&n), 4, &length, 1s), DeliveryQueue::Take::delivery);
        ASSERT_EQ(n, next++);
    };
    // Runs of 3 views to a block (a pin each) and copies, the queue half full
    // all along.
    while (put < kBound / 2) {
        const NumberedViews views(put, 3, 3);
        ASSERT_TRUE(queue.putBatch(views.batch()));
        put += 3;
    }
    std::size_t most = 0;
    for (int round = 0; round < 60000; ++round) {
        if (round % 2 == 0) {
            const NumberedViews views(put, 3, 3);
            ASSERT_TRUE(queue.putBatch(views.batch()));
            put += 3;
        } else {
            ASSERT_TRUE(queue.put(reinterpret_cast<const uint8_t*>(&put), 4));
            put += 1;
        }
        for (int k = 0; k < 2; ++k) take();
        most = std::max(most, queue.slots());
    }
    EXPECT_GT(put - next, 0u);
    // Some thousands of slots at most; kept, the taken ones would come to ~100,000.
    EXPECT_LT(most, 20000u) << "taken deliveries pile up in the queue";
}

}  // namespace
}  // namespace tavim

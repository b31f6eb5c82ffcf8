// The delivery thread's batch take: order, the bound while a batch is in
// hand, and the ends of a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "devices/delivery_queue.h"

namespace tavim {
namespace {

using namespace std::chrono_literals;

bool putOne(DeliveryQueue& queue, uint8_t value) { return queue.put(&value, 1); }
std::vector<uint8_t> bytesOf(const DeliveryQueue::Delivery& d) { return {d.bytes, d.bytes + d.length}; }

TEST(DeliveryQueueBatch, TakesEverythingQueuedInOrder) {
    DeliveryQueue queue(16, 1024);
    for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(putOne(queue, i));
    DeliveryQueue::Batch batch;
    ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
    ASSERT_EQ(batch.size(), 5u);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(bytesOf(batch[i]), std::vector<uint8_t>{i});
    // The next batch starts after the first, the used buffers given back.
    ASSERT_TRUE(putOne(queue, 9));
    ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(bytesOf(batch[0]), std::vector<uint8_t>{9});
}

TEST(DeliveryQueueBatch, AFullQueueHoldsThePutUntilTheNextTake) {
    DeliveryQueue queue(2, 1024);
    DeliveryQueue::Batch batch;
    ASSERT_TRUE(putOne(queue, 0));
    ASSERT_TRUE(putOne(queue, 1));
    ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
    // With that batch in hand the queue takes its bound again, then the
    // reader waits: nothing is dropped.
    ASSERT_TRUE(putOne(queue, 2));
    ASSERT_TRUE(putOne(queue, 3));
    std::atomic<bool> putDone{false};
    auto blocked = std::async(std::launch::async, [&] {
        const bool ok = putOne(queue, 4);
        putDone = true;
        return ok;
    });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(putDone);
    ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(bytesOf(batch[0]), std::vector<uint8_t>{4});
}

// Views into a transport's blocks, a batch at a time: a batch larger than the
// queue's bound goes in as the taker makes room (the reader waits, the taker
// is woken for what is in, nothing is lost or reordered), and past
// kPinnedBlocks blocks held the queue copies instead of holding one more.
struct ViewBatch {
    std::shared_ptr<BlockPool> pool = BlockPool::make(64, 2);
    std::vector<BlockRef> blocks;
    std::vector<FrameView> views;
    // count one-byte views numbered from first, each block holding perBlock.
    ViewBatch(uint8_t first, std::size_t count, std::size_t perBlock) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i % perBlock == 0) blocks.push_back(pool->take(64));
            uint8_t* at = blocks.back().data() + i % perBlock;
            *at = static_cast<uint8_t>(first + i);
            views.push_back(FrameView{at, 1, blocks.back().get()});
        }
    }
    FrameBatch batch() const { return FrameBatch{views.data(), views.size()}; }
};

const auto kKeepAll = [](const FrameView&) { return true; };

TEST(DeliveryQueueViews, ABatchPastTheBoundGoesInAsTheTakerMakesRoom) {
    DeliveryQueue queue(3, 1024);
    const ViewBatch views(0, 10, 10);
    // The taker waits first, as the delivery thread does: a put that waits
    // for room without waking it for what is in would never get any.
    auto taking = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got;
        DeliveryQueue::Batch batch;
        while (got.size() < 10) {
            if (queue.takeAll(batch) != DeliveryQueue::Take::delivery) break;
            if (batch.size() > 3) break;
            for (const auto& d : batch) {
                if (queue.isCopy(d)) return std::vector<uint8_t>{};  // a copy, not a view
                got.push_back(*d.bytes);
            }
        }
        return got;
    });
    auto putting = std::async(std::launch::async, [&] { return queue.putBatch(views.batch(), kKeepAll); });
    // A failed check closes the queue, which ends both waits.
    struct CloseAtEnd {
        DeliveryQueue& queue;
        ~CloseAtEnd() { queue.close(); }
    } const closeAtEnd{queue};
    ASSERT_EQ(putting.wait_for(5s), std::future_status::ready) << "the put waits for a taker that sleeps";
    EXPECT_TRUE(putting.get());
    ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taking.get(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(DeliveryQueueViews, PastThePinnedBlocksDeliveriesAreCopied) {
    DeliveryQueue queue(64, 1024);
    // Two views per block, twice as many blocks as the queue holds.
    const std::size_t blocks = 2 * DeliveryQueue::kPinnedBlocks;
    ViewBatch views(0, 2 * blocks, 2);
    ASSERT_TRUE(queue.putBatch(views.batch(), kKeepAll));
    // keep decides what goes in: the odd ones are taken elsewhere.
    const ViewBatch more(100, 4, 4);
    ASSERT_TRUE(queue.putBatch(more.batch(), [](const FrameView& f) { return *f.bytes % 2 == 0; }));
    views.blocks.clear();  // the queue's own references keep the bytes
    DeliveryQueue::Batch batch;
    ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
    ASSERT_EQ(batch.size(), 2 * blocks + 2);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const uint8_t expected = static_cast<uint8_t>(i < 2 * blocks ? i : 100 + 2 * (i - 2 * blocks));
        EXPECT_EQ(bytesOf(batch[i]), std::vector<uint8_t>{expected}) << i;
        const bool held = i < 2 * DeliveryQueue::kPinnedBlocks;
        EXPECT_EQ(!queue.isCopy(batch[i]), held) << i;
    }
}

// tavim_receive's take, one delivery at a time, against a put that waits
// for room: the bound by count and the bound by bytes each hold the put
// back, and the taker making room one delivery at a time always lets it on.
TEST(DeliveryQueueViews, TakesOneAtATimeLetAWaitingBatchOn) {
    struct Case {
        const char* name;
        std::size_t maxDeliveries, maxBytes;
    };
    for (const Case c : {Case{"count", 3, 1024}, Case{"bytes", 64, 2}, Case{"one", 1, 1024}}) {
        SCOPED_TRACE(c.name);
        DeliveryQueue queue(c.maxDeliveries, c.maxBytes);
        const ViewBatch views(0, 40, 16);
        auto putting = std::async(std::launch::async, [&] { return queue.putBatch(views.batch()); });
        struct CloseAtEnd {
            DeliveryQueue& queue;
            ~CloseAtEnd() { queue.close(); }
        } const closeAtEnd{queue};
        std::vector<uint8_t> got;
        for (int i = 0; i < 40; ++i) {
            uint8_t byte = 0;
            std::size_t length = 0;
            ASSERT_EQ(queue.take(&byte, 1, &length, 5s), DeliveryQueue::Take::delivery) << i;
            ASSERT_EQ(length, 1u);
            got.push_back(byte);
            EXPECT_LE(queue.peak(), c.maxDeliveries);
        }
        ASSERT_EQ(putting.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(putting.get());
        std::vector<uint8_t> expected(40);
        for (uint8_t i = 0; i < 40; ++i) expected[i] = i;
        EXPECT_EQ(got, expected);
    }
}

// Copies share the queue's blocks: one put after another while a taken batch
// is still in hand must not write over it, and a copy longer than a block
// gets one of its own. Each delivery keeps its bytes until it is let go.
TEST(DeliveryQueueBatch, CopiesStayIntactWhileTheirBatchIsInHand) {
    DeliveryQueue queue(64, 1 << 20);
    const auto fill = [](std::size_t length, uint8_t seed) {
        std::vector<uint8_t> v(length);
        for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    };
    const std::vector<std::size_t> lengths = {1, 0, 700, 16 * 1024, 16 * 1024 + 1, 100 * 1024, 3, 9000, 9000};
    DeliveryQueue::Batch inHand, next;
    uint8_t seed = 0;
    std::vector<std::vector<uint8_t>> expectedInHand;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::vector<uint8_t>> expected;
        for (std::size_t length : lengths) {
            expected.push_back(fill(length, seed++));
            ASSERT_TRUE(queue.put(expected.back().data(), length));
        }
        // Taken into the other batch: the one in hand still reads its bytes.
        DeliveryQueue::Batch& taken = round % 2 == 0 ? next : inHand;
        ASSERT_EQ(queue.takeAll(taken), DeliveryQueue::Take::delivery);
        ASSERT_EQ(taken.size(), lengths.size());
        for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(bytesOf(taken[i]), expected[i]) << round << " " << i;
        DeliveryQueue::Batch& held = round % 2 == 0 ? inHand : next;
        for (std::size_t i = 0; i < expectedInHand.size() && i < held.size(); ++i) {
            EXPECT_EQ(bytesOf(held[i]), expectedInHand[i]) << round << " " << i;
        }
        expectedInHand = expected;
    }
    // take, one at a time, reuses them too.
    for (std::size_t length : lengths) {
        const std::vector<uint8_t> bytes = fill(length, seed++);
        ASSERT_TRUE(queue.put(bytes.data(), length));
        std::vector<uint8_t> out(length + 1);
        std::size_t got = 0;
        ASSERT_EQ(queue.take(out.data(), out.size(), &got, 1s), DeliveryQueue::Take::delivery);
        out.resize(got);
        EXPECT_EQ(out, bytes);
    }
}

TEST(DeliveryQueueBatch, AWaitingTakeEndsOnCloseAndOnTheLinksEnd) {
    {
        DeliveryQueue queue(4, 1024);
        DeliveryQueue::Batch batch;
        auto waiting = std::async(std::launch::async, [&] { return queue.takeAll(batch); });
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        queue.close();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), DeliveryQueue::Take::closed);
    }
    {
        // What was queued before the end still comes, then the end.
        DeliveryQueue queue(4, 1024);
        DeliveryQueue::Batch batch;
        ASSERT_TRUE(putOne(queue, 7));
        queue.stopTaking(true);
        EXPECT_FALSE(putOne(queue, 8));
        ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(queue.takeAll(batch), DeliveryQueue::Take::ended);
    }
}

}  // namespace
}  // namespace tavim

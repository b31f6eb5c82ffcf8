// The delivery thread's batch take: order, the bound while a batch is in
// hand, and the ends of a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// The waits that take deliveries poll before they sleep: a delivery that
// comes while the taker polls is taken once, a taker that polled out and
// sleeps is still woken, a close ends the polling at once, spin 0 never
// polls, and the process-wide cap holds over many devices.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/delivery_queue.h"
#include "devices/pending_requests.h"
#include "devices/spin_wait.h"
#include "support/loopback_peer.h"

namespace tavim {
namespace {

using namespace std::chrono_literals;
using Batch = DeliveryQueue::Batch;

// Polls until holds() or the limit passes; what holds() says last.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool putOne(DeliveryQueue& queue, uint8_t value) { return queue.put(&value, 1); }

// The two takers of a queue: tavim_receive's take and the delivery thread's
// takeAll, each giving what it took as bytes.
// spin makes a waiting taker spin: take spins as it begins, takeAll once a
// send expects a reply.
struct Taker {
    const char* name;
    std::function<DeliveryQueue::Take(DeliveryQueue&, std::vector<uint8_t>&)> take;
    std::function<bool(DeliveryQueue&)> spin;
};
const Taker kTakers[] = {
    {"take",
     [](DeliveryQueue& q, std::vector<uint8_t>& out) {
         uint8_t buffer[16];
         std::size_t length = 0;
         const DeliveryQueue::Take took = q.take(buffer, sizeof buffer, &length, std::nullopt);
         if (took == DeliveryQueue::Take::delivery) out.assign(buffer, buffer + length);
         return took;
     },
     [](DeliveryQueue&) { return eventually([] { return SpinSlot::spinning() == 1; }); }},
    {"takeAll",
     [](DeliveryQueue& q, std::vector<uint8_t>& out) {
         Batch batch;
         const DeliveryQueue::Take took = q.takeAll(batch);
         for (const auto& d : batch) out.insert(out.end(), d.bytes, d.bytes + d.length);
         return took;
     },
     [](DeliveryQueue& q) {
         if (!eventually([&] { return q.sleepingTakers() == 1; })) return false;
         q.expectSoon();
         return eventually([] { return SpinSlot::spinning() == 1; });
     }},
};

TEST(SpinningTake, APutWhileTheTakerSpinsIsTakenOnce) {
    for (const Taker& taker : kTakers) {
        SCOPED_TRACE(taker.name);
        ASSERT_EQ(SpinSlot::spinning(), 0);
        DeliveryQueue queue(16, 1024, 60s);  // spins far longer than the test waits
        std::vector<uint8_t> got;
        auto taking = std::async(std::launch::async, [&] { return taker.take(queue, got); });
        ASSERT_TRUE(taker.spin(queue));
        EXPECT_EQ(queue.sleepingTakers(), 0);
        ASSERT_TRUE(putOne(queue, 7));
        ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(taking.get(), DeliveryQueue::Take::delivery);
        EXPECT_EQ(got, std::vector<uint8_t>{7});
        EXPECT_EQ(SpinSlot::spinning(), 0);
        // Taken once: nothing is left for the next take.
        uint8_t buffer[16];
        std::size_t length = 0;
        EXPECT_EQ(queue.take(buffer, sizeof buffer, &length, 0ms), DeliveryQueue::Take::timedOut);
    }
}

TEST(SpinningTake, ATakerThatSpunOutAndSleepsIsWoken) {
    for (const Taker& taker : kTakers) {
        SCOPED_TRACE(taker.name);
        DeliveryQueue queue(16, 1024, 2ms);
        std::vector<uint8_t> got;
        auto taking = std::async(std::launch::async, [&] { return taker.take(queue, got); });
        ASSERT_TRUE(eventually([&] { return queue.sleepingTakers() == 1; }));
        SpinSlot::resetPeak();
        queue.expectSoon();  // takeAll spins once more; take is not woken
        if (std::string(taker.name) == "takeAll") {
            ASSERT_TRUE(eventually([] { return SpinSlot::peak() == 1; }));
        }
        ASSERT_TRUE(eventually([&] { return queue.sleepingTakers() == 1 && SpinSlot::spinning() == 0; }));
        ASSERT_TRUE(putOne(queue, 3));
        ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(taking.get(), DeliveryQueue::Take::delivery);
        EXPECT_EQ(got, std::vector<uint8_t>{3});
    }
}

TEST(SpinningTake, CloseOrTheLinksEndDuringASpinEndsItAtOnce) {
    struct Case {
        const char* name;
        void (*end)(DeliveryQueue&);
        DeliveryQueue::Take expected;
    };
    const Case cases[] = {
        {"close", [](DeliveryQueue& q) { q.close(); }, DeliveryQueue::Take::closed},
        {"link ended", [](DeliveryQueue& q) { q.stopTaking(true); }, DeliveryQueue::Take::ended},
    };
    for (const Taker& taker : kTakers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(taker.name) + ", " + c.name);
            DeliveryQueue queue(16, 1024, 60s);
            std::vector<uint8_t> got;
            auto taking = std::async(std::launch::async, [&] { return taker.take(queue, got); });
            ASSERT_TRUE(taker.spin(queue));
            c.end(queue);
            // Well inside the minute the spin would last.
            ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(taking.get(), c.expected);
            EXPECT_EQ(SpinSlot::spinning(), 0);
        }
    }
}

TEST(SpinningTake, ATimedTakeSpinsNoLongerThanItsTimeout) {
    DeliveryQueue queue(16, 1024, 60s);
    uint8_t buffer[16];
    std::size_t length = 0;
    auto taking = std::async(std::launch::async, [&] { return queue.take(buffer, sizeof buffer, &length, 50ms); });
    ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taking.get(), DeliveryQueue::Take::timedOut);
}

TEST(SpinningTake, ASendWakesTheSleepingDeliveryThreadToSpin) {
    DeliveryQueue queue(16, 1024, 20ms);
    std::vector<uint8_t> got;
    auto taking = std::async(std::launch::async, [&] { return kTakers[1].take(queue, got); });
    ASSERT_TRUE(eventually([&] { return queue.sleepingTakers() == 1; }));
    SpinSlot::resetPeak();
    queue.expectSoon();
    ASSERT_TRUE(eventually([] { return SpinSlot::peak() == 1; }));
    // Spun again, then asleep again: a put still reaches it.
    ASSERT_TRUE(eventually([&] { return queue.sleepingTakers() == 1; }));
    ASSERT_TRUE(putOne(queue, 5));
    ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(taking.get(), DeliveryQueue::Take::delivery);
    EXPECT_EQ(got, std::vector<uint8_t>{5});
}

// A send while the delivery thread is busy with a batch, not asleep, is not
// lost: its next wait polls before it sleeps, so the reply finds it polling.
// Without a send it sleeps at once.
TEST(SpinningTake, ASendWhileTheDeliveryThreadIsBusyMakesItsNextWaitSpin) {
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "sent" : "not sent");
        DeliveryQueue queue(16, 1024, 50ms);
        Batch batch;
        ASSERT_TRUE(putOne(queue, 1));
        ASSERT_EQ(queue.takeAll(batch), DeliveryQueue::Take::delivery);  // busy delivering it
        if (sent) queue.expectSoon();
        SpinSlot::resetPeak();
        std::vector<uint8_t> got;
        auto taking = std::async(std::launch::async, [&] { return kTakers[1].take(queue, got); });
        ASSERT_TRUE(eventually([&] { return queue.sleepingTakers() == 1; }));
        EXPECT_EQ(SpinSlot::peak() >= 1, sent);
        ASSERT_TRUE(putOne(queue, 2));
        ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(taking.get(), DeliveryQueue::Take::delivery);
        EXPECT_EQ(got, std::vector<uint8_t>{2});
    }
}

// The delivery thread's takeAll polls after a batch only while batches come
// closer together than its spin time: never after the first one, and not
// after a gap longer than the spin time (a quiet device sleeps at once).
TEST(SpinningTake, TakeAllPollsBetweenBatchesOnlyWhenTheyComeClose) {
    struct Case {
        const char* name;
        std::chrono::microseconds spin;
        std::chrono::milliseconds gap;  // from the taker's sleep to the next put
        bool polls;
    };
    for (const Case& c : {Case{"close", 60s, 0ms, true}, Case{"far apart", 2ms, 20ms, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SpinSlot::spinning(), 0);
        DeliveryQueue queue(16, 1024, c.spin);
        SpinSlot::resetPeak();
        std::vector<uint8_t> got;
        std::atomic<int> batches{0};
        auto taking = std::async(std::launch::async, [&] {
            for (int i = 0; i < 3; ++i) {
                Batch batch;
                if (queue.takeAll(batch) != DeliveryQueue::Take::delivery) return false;
                for (const auto& d : batch) got.insert(got.end(), d.bytes, d.bytes + d.length);
                ++batches;
            }
            return true;
        });
        struct CloseAtEnd {
            DeliveryQueue& queue;
            ~CloseAtEnd() { queue.close(); }  // a failed step does not leave the taker waiting
        } closeAtEnd{queue};
        for (uint8_t value : {1, 2, 3}) {
            // The taker's next sleep, once it has taken the batch before,
            // shows whether it polled before it.
            ASSERT_TRUE(eventually([&] { return batches == value - 1 && queue.sleepingTakers() == 1; })) << int(value);
            const auto asleep = std::chrono::steady_clock::now();
            // Before any batch: no gap known, no poll.
            if (value == 1) {
                EXPECT_EQ(SpinSlot::peak(), 0);
            } else if (value == 3) {
                EXPECT_EQ(SpinSlot::peak() > 0, c.polls);
            }
            ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - asleep >= c.gap; }));
            ASSERT_TRUE(putOne(queue, value));
        }
        ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(taking.get());
        EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(SpinSlot::spinning(), 0);
    }
}

TEST(SpinningRequest, AnAnswerOrTheEndReachesASpinningWait) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "ended");
        PendingRequests pending(60s);
        PendingRequests::Ticket ticket;
        ASSERT_TRUE(pending.enter(1, 0x10, ticket));
        std::vector<uint8_t> got;
        auto waiting = std::async(std::launch::async, [&] { return pending.wait(ticket, std::nullopt, got); });
        ASSERT_TRUE(eventually([] { return SpinSlot::spinning() == 1; }));
        // A response: type 2, C1 1, C2 0x10, C3 0.
        const std::vector<uint8_t> response = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC3, 0x01, 0x00};
        if (answer) EXPECT_TRUE(pending.offer(response.data(), response.size()));
        else pending.end();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), answer ? PendingRequests::Wait::answered : PendingRequests::Wait::ended);
        EXPECT_EQ(got, answer ? response : std::vector<uint8_t>{});
        EXPECT_EQ(SpinSlot::spinning(), 0);
    }
}

// Queue-mode devices on silent loopback peers, opened with spin_us.
struct QuietDevices {
    std::vector<std::unique_ptr<test::LoopbackListener>> listeners;
    std::vector<test::PeerLink> peers;
    std::vector<tavim_device*> devices;
    bool open(int count, int spinUs) {
        tavim_open_options options;
        tavim_open_options_init(&options);
        options.spin_us = spinUs;
        for (int i = 0; i < count; ++i) {
            listeners.push_back(std::make_unique<test::LoopbackListener>());
            tavim_device* device = nullptr;
            if (tavim_open_ex(listeners.back()->address().c_str(), &options, nullptr, nullptr, &device) != TAVIM_OK) {
                return false;
            }
            devices.push_back(device);
            peers.push_back(listeners.back()->accept());
            if (!peers.back().valid()) return false;
        }
        return true;
    }
    ~QuietDevices() {
        for (tavim_device* d : devices) tavim_close(d);
    }
};

TEST(SpinningDevices, SpinUsReachesTheWaitsAndZeroNeverSpins) {
    for (const int spinUs : {0, 10000}) {
        SCOPED_TRACE(spinUs);
        QuietDevices quiet;
        ASSERT_TRUE(quiet.open(1, spinUs)) << tavim_last_error();
        SpinSlot::resetPeak();
        uint8_t buffer[64];
        int length = 0;
        EXPECT_EQ(tavim_receive(quiet.devices[0], 100, buffer, sizeof buffer, &length), TAVIM_E_TIMEOUT);
        EXPECT_EQ(SpinSlot::peak() > 0, spinUs > 0) << "tavim_receive";
        SpinSlot::resetPeak();
        // A request: type 1, C1 1, C2 0x10; the peer never answers.
        uint8_t bytes[] = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10};
        TAVIMMessageRecord request{};
        request.messageType = 1;
        request.headerC1 = 1;
        request.headerC2 = 0x10;
        request.messageBytes = bytes;
        request.messageLength = sizeof bytes;
        TAVIMMessageRecord* response = nullptr;
        EXPECT_EQ(tavim_request(quiet.devices[0], &request, 100, &response), TAVIM_E_TIMEOUT) << tavim_last_error();
        EXPECT_EQ(SpinSlot::peak() > 0, spinUs > 0) << "tavim_request";
    }
}

TEST(SpinningDevices, TheProcessWideCapHoldsOverManyWaitingDevices) {
    const int count = 3 * SpinSlot::cap() + 2;
    QuietDevices quiet;
    ASSERT_TRUE(quiet.open(count, 10000)) << tavim_last_error();
    SpinSlot::resetPeak();
    std::vector<std::future<int>> waits;
    for (tavim_device* device : quiet.devices) {
        waits.push_back(std::async(std::launch::async, [device] {
            uint8_t buffer[64];
            int length = 0;
            int result = TAVIM_OK;
            // Wait after wait: each spins 10 ms if it finds a slot.
            for (int i = 0; i < 20 && result != TAVIM_E_CLOSED; ++i) {
                result = tavim_receive(device, 20, buffer, sizeof buffer, &length);
            }
            return result;
        }));
    }
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(w.get(), TAVIM_E_TIMEOUT);
    }
    EXPECT_GE(SpinSlot::peak(), 1);
    EXPECT_LE(SpinSlot::peak(), SpinSlot::cap());
    EXPECT_EQ(SpinSlot::spinning(), 0);
}

}  // namespace
}  // namespace tavim

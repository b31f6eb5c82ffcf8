// The USB reader's batches against a simulated device: reports that already
// wait behind a blocking read are drained at once, their messages (single
// reports in place, block series joined) handed over together in arrival
// order, each batch within its bound; without a batch callback each message
// goes to the data callback alone; blocks still held after a hand-over are
// not written again; a removal behind a burst delivers the burst first, then
// reports the lost link once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/simulated_hid.h"
#include "transport/batch_delivery.h"
#include "transport/transports.h"
#include "transport/usb/usb_connection.h"
#include "usb_reports.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Each batch and each lone message the connection hands over, and the lost
// link, in the order they came.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> messages;
    std::vector<std::size_t> batchSizes;  // one per batch; lone messages add none
    std::vector<BlockRef> held;           // blocks kept past their hand-over
    std::vector<Bytes> heldCopies;        // what the kept views showed when handed over
    std::vector<const uint8_t*> heldViews;
    bool holdBlocks = false;
    bool lostAfterAll = false;
    int lost = 0;

    static void onData(iConnection*, uint8_t* data, int length, void* context) {
        auto* self = static_cast<Deliveries*>(context);
        std::lock_guard lock(self->mutex);
        self->messages.emplace_back(data, data + length);
        self->changed.notify_all();
    }
    static void onBatch(iConnection*, const FrameBatch& batch, void* context) {
        auto* self = static_cast<Deliveries*>(context);
        std::lock_guard lock(self->mutex);
        self->batchSizes.push_back(batch.count);
        for (std::size_t i = 0; i < batch.count; ++i) {
            const FrameView& f = batch.frames[i];
            self->messages.emplace_back(f.bytes, f.bytes + f.length);
            if (self->holdBlocks && f.block != nullptr) {
                self->held.emplace_back(f.block);
                self->heldViews.push_back(f.bytes);
                self->heldCopies.emplace_back(f.bytes, f.bytes + f.length);
            }
        }
        self->changed.notify_all();
    }
    static void onLost(const char*, int, void* context) {
        auto* self = static_cast<Deliveries*>(context);
        std::lock_guard lock(self->mutex);
        ++self->lost;
        self->changed.notify_all();
    }

    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return messages.size() >= count; });
    }
    bool waitForLost() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return lost > 0; });
    }
};

// A long message as a device sends it: a head block, then its slices of at
// most 49 bytes (a 65-byte report's room), the last two swapped.
std::vector<Bytes> seriesReports(const Bytes& message) {
    std::vector<Bytes> reports = {headReport(static_cast<uint32_t>(message.size()))};
    uint16_t number = 1;
    for (std::size_t at = 0; at < message.size(); at += 49, ++number) {
        const std::size_t end = std::min(message.size(), at + 49);
        reports.push_back(blockReport(1, number, Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                                                       message.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    if (reports.size() > 2) std::swap(reports[reports.size() - 1], reports[reports.size() - 2]);
    return reports;
}

// What a device sends and what the host must get: n messages, every
// `seriesEvery`-th (when not 0) a long one in a block series, the others one
// raw-data report each.
struct Burst {
    std::vector<Bytes> reports;
    std::vector<Bytes> expected;
};

Burst burstOf(uint32_t count, uint32_t seriesEvery) {
    Burst burst;
    for (uint32_t n = 0; n < count; ++n) {
        if (seriesEvery != 0 && n % seriesEvery == seriesEvery - 1) {
            Bytes message(100 + n % 200);
            for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(n * 7 + i);
            for (Bytes& r : seriesReports(message)) burst.reports.push_back(std::move(r));
            burst.expected.push_back(message);
            continue;
        }
        Bytes report = {0x02, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        report = padded(report);
        burst.expected.emplace_back(report.begin() + 1, report.end());
        burst.reports.push_back(std::move(report));
    }
    return burst;
}

class UsbBatches : public ::testing::Test {
protected:
    // Opened as the link opens it: the callbacks given with the open, a
    // batch callback when batches.
    std::unique_ptr<USBConnection> open(Deliveries& got, bool batches) {
        OpenOptions options;
        options.callbacks.data = &Deliveries::onData;
        options.callbacks.dataContext = &got;
        if (batches) {
            options.callbacks.batch = &Deliveries::onBatch;
            options.callbacks.batchContext = &got;
        }
        options.callbacks.lost = &Deliveries::onLost;
        options.callbacks.lostContext = &got;
        return std::unique_ptr<USBConnection>(static_cast<USBConnection*>(createUsbConnection("USB://", options)));
    }
    SimulatedHidService hid;
    std::shared_ptr<SimulatedHidDevice> device = hid.add({.serialNumber = "ABC123"});
};

// Queued before the open: the reader's first read wakes to find them all,
// so the first batch is as large as its bound allows.
TEST_F(UsbBatches, WaitingReportsComeInBatchesInArrivalOrder) {
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t seriesEvery;
        bool batches;            // a batch callback, else the data callback alone
        std::size_t firstBatch;  // 0: not checked
    };
    // 64 KiB hold 1008 reports of 65 bytes.
    const Case cases[] = {
        {"one report", 1, 0, true, 1},
        {"a few", 7, 0, true, 7},
        {"more than a block holds", 3000, 0, true, 1008},
        {"block series among single reports", 600, 10, true, 0},
        {"one by one without a batch callback", 600, 10, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->clearInputs();
        const Burst burst = burstOf(c.count, c.seriesEvery);
        device->sendInputs(burst.reports);
        Deliveries got;
        auto connection = open(got, c.batches);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(got.waitFor(burst.expected.size())) << got.messages.size();
        ASSERT_TRUE(device->waitUntilInputTaken());
        connection->close();
        ASSERT_EQ(got.messages.size(), burst.expected.size());
        for (std::size_t n = 0; n < burst.expected.size(); ++n) ASSERT_EQ(got.messages[n], burst.expected[n]) << n;
        if (!c.batches) {
            EXPECT_TRUE(got.batchSizes.empty());
            continue;
        }
        ASSERT_FALSE(got.batchSizes.empty());
        if (c.firstBatch != 0) {
            EXPECT_EQ(got.batchSizes[0], c.firstBatch);
        }
        for (std::size_t size : got.batchSizes) EXPECT_LE(size, 1024u);
        if (c.count > 1) {
            EXPECT_LT(got.batchSizes.size(), burst.expected.size()) << "no batch took more than one";
        }
    }
}

// The owner keeps the views of every batch (as the queue does): later
// batches go to other room, and the kept bytes stay as they were.
TEST_F(UsbBatches, HeldBlocksAreNotWrittenAgain) {
    Deliveries got;
    got.holdBlocks = true;
    auto connection = open(got, true);
    ASSERT_TRUE(connection);
    const Burst burst = burstOf(5000, 25);
    // In bursts, so that blocks are refilled while earlier ones are held.
    for (std::size_t at = 0; at < burst.reports.size(); at += 300) {
        const std::size_t end = std::min(burst.reports.size(), at + 300);
        device->sendInputs(std::vector<Bytes>(burst.reports.begin() + static_cast<std::ptrdiff_t>(at),
                                              burst.reports.begin() + static_cast<std::ptrdiff_t>(end)));
        ASSERT_TRUE(device->waitUntilInputTaken());
    }
    ASSERT_TRUE(got.waitFor(burst.expected.size()));
    connection->close();
    ASSERT_EQ(got.heldViews.size(), burst.expected.size());
    for (std::size_t n = 0; n < got.heldViews.size(); ++n) {
        const Bytes now(got.heldViews[n], got.heldViews[n] + got.heldCopies[n].size());
        ASSERT_EQ(now, got.heldCopies[n]) << "message " << n << " was written over";
        ASSERT_EQ(now, burst.expected[n]) << n;
    }
}

// The device goes right behind a burst, inside the reader's drain: every
// message read before is delivered, then the lost link is reported once.
TEST_F(UsbBatches, RemovalBehindABurstDeliversTheBurstFirst) {
    for (const bool batches : {true, false}) {
        SCOPED_TRACE(batches ? "batches" : "one by one");
        device->clearInputs();
        const Burst burst = burstOf(500, 50);
        device->sendInputs(burst.reports);
        device->unplugWhenTaken();
        Deliveries got;
        auto connection = open(got, batches);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(got.waitForLost());
        {
            std::lock_guard lock(got.mutex);
            EXPECT_EQ(got.messages, burst.expected) << got.messages.size() << " of " << burst.expected.size();
        }
        connection->close();
        EXPECT_EQ(got.lost, 1);
        // The unplugged device is listed no more: the next round opens this one.
        device = hid.add({.path = "/dev/hidraw" + std::to_string(batches ? 1 : 2), .serialNumber = "ABC123"});
    }
}

}  // namespace
}  // namespace tavim::test

// USBConnection through the connection interface, against a simulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/simulated_hid.h"
#include "transport/thread_mark.h"
#include "transport/transports.h"
#include "transport/usb/usb_connection.h"
#include "usb_reports.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Everything the connection hands to its data callback, with the thread it came on.
struct Received {
    // onData writes payloads and thread under this lock on the delivering thread; waitFor and all
    // read payloads under it on the test's thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> payloads;
    std::thread::id thread;

    static void onData(iConnection*, uint8_t* data, int length, void* context) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard lock(self->mutex);
        // The bytes are copied here because the tests look at the payloads only after the callback
        // has returned.
        self->payloads.emplace_back(data, data + length);
        // Each delivery overwrites this, so it names the thread of the latest one; the unplug test
        // compares it with the thread of the lost-link report.
        self->thread = std::this_thread::get_id();
        self->changed.notify_all();
    }

    // Returns once at least count payloads are in, or false after 5 s without them. More than
    // count also passes, so a test that needs an exact number compares the whole list or its size
    // afterwards.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return payloads.size() >= count; });
    }
    // Gives a copy taken under the lock, so the caller can compare at leisure while deliveries may
    // still come in.
    std::vector<Bytes> all() {
        std::lock_guard lock(mutex);
        return payloads;
    }
};

// A one-shot event to wait for with a time limit.
struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    // The flag stays set, so a wait that begins after the raise returns at once. The notification
    // is sent with the lock held: a waiter cannot leave wait and destroy the Signal, a local of
    // the test, before notify_all is done.
    void raise() {
        std::lock_guard lock(mutex);
        set = true;
        changed.notify_all();
    }
    // False means that the limit ran out with the flag still unset; a notification without the
    // flag does not end the wait.
    bool wait(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return set; });
    }
};

class UsbConnectionTest : public ::testing::Test {
protected:
    // The factory hands back a raw interface pointer that the caller owns. The cast to
    // USBConnection gives the tests access to the handle, the report lengths and the callback
    // fields. A failed open gives an empty pointer, which each test checks first.
    std::unique_ptr<USBConnection> open(const char* address = "USB://") {
        return std::unique_ptr<USBConnection>(static_cast<USBConnection*>(createUsbConnection(address)));
    }
    // The callback is set only after the open, so reports may arrive in between; the connection
    // keeps those and delivers them first. An empty connection is passed on unchanged for the test
    // to report.
    std::unique_ptr<USBConnection> openReceiving(Received& received) {
        auto connection = open();
        if (connection) connection->setDataCallback(&Received::onData, &received);
        return connection;
    }

    // Must stay declared before device, whose initializer calls hid.add; members are initialized
    // in the order of their declaration.
    SimulatedHidService hid;
    std::shared_ptr<SimulatedHidDevice> device = hid.add({.serialNumber = "ABC123"});
};

TEST_F(UsbConnectionTest, FeatureReportIsIdFivePaddedToTheDeviceLength) {
    auto connection = open();
    ASSERT_TRUE(connection);
    const uint8_t payload[] = {1, 2, 3};
    EXPECT_EQ(connection->sendData(payload, 3, 0), 0);
    // A null pointer is accepted when the length is 0 and gives a report with the ID and padding
    // alone; with a length above 0 it is refused, as the next test checks.
    EXPECT_EQ(connection->sendData(nullptr, 0, 0), 0);
    Bytes full(64, 0xEE);
    EXPECT_EQ(connection->sendData(full.data(), 64, 0), 0);  // exactly what one report holds
    ASSERT_TRUE(device->waitForFeatureReports(3));
    const auto reports = device->featureReports();
    EXPECT_EQ(reports[0], padded({5, 1, 2, 3}));
    EXPECT_EQ(reports[1], padded({5}));
    // The ID byte and 64 payload bytes make 65 bytes, so this report has no padding at all.
    Bytes expectedFull = {5};
    expectedFull.insert(expectedFull.end(), full.begin(), full.end());
    EXPECT_EQ(reports[2], expectedFull);
}

// Three kinds of bad input: 65 bytes, which with the ID would need 66; a negative length; and a
// null pointer with a length of 3. The empty report list at the end shows that none of them got as
// far as the device.
TEST_F(UsbConnectionTest, PayloadThatDoesNotFitOneReportIsRefused) {
    auto connection = open();
    ASSERT_TRUE(connection);
    Bytes tooLong(65, 1);
    EXPECT_NE(connection->sendData(tooLong.data(), 65, 0), 0);
    EXPECT_NE(connection->sendData(tooLong.data(), -1, 0), 0);
    EXPECT_NE(connection->sendData(nullptr, 3, 0), 0);
    EXPECT_TRUE(device->featureReports().empty());
}

TEST_F(UsbConnectionTest, DeviceRefusingTheReportGivesOne) {
    // A second device at its own path, opened by that path, because the fixture's device accepts
    // reports.
    hid.add({.path = "/dev/hidraw9", .acceptsFeatureReports = false});
    auto connection = open("USB:///dev/hidraw9");
    ASSERT_TRUE(connection);
    const uint8_t payload[] = {1};
    // 1 is the result when the device does not take the report; a closed connection gives 4
    // instead, so callers can tell the two apart.
    EXPECT_EQ(connection->sendData(payload, 1, 0), 1);
}

// A device that never answers a feature report holds the system's call for
// the system's own time limit (5 s on Linux); close ends such a send at once.
TEST_F(UsbConnectionTest, CloseEndsASendTheDeviceDoesNotAnswer) {
    auto silent = hid.add({.path = "/dev/hidraw8", .answersFeatureReports = false});
    auto connection = open("USB:///dev/hidraw8");
    ASSERT_TRUE(connection);
    // The send blocks until the device answers or the connection is closed, so it needs a thread
    // of its own.
    auto send = std::async(std::launch::async, [&] {
        const uint8_t payload[] = {1};
        return connection->sendData(payload, 1, 0);
    });
    // The close may start only when the send is really waiting in the device. If the close came
    // first, the send would return 4 for a closed connection and the test would not cover the
    // blocked call.
    ASSERT_TRUE(silent->waitForWaitingSend());
    auto closing = std::async(std::launch::async, [&] { connection->close(); });
    // 2 s is well below the system's 5 s limit, so a close that is ready by then has ended the
    // send itself and not just sat out the limit.
    const bool closed = closing.wait_for(2s) == std::future_status::ready;
    // A future from std::async waits for its task in its destructor. Without the unplug, a hanging
    // close would keep the test from ending instead of letting it fail.
    if (!closed) silent->unplug();  // let the test end
    EXPECT_TRUE(closed) << "close waits for the unanswered send";
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    // The interrupted send counts as not taken by the device and gives 1, not the 4 of a send that
    // starts after the close.
    EXPECT_EQ(send.get(), 1);
}

// With no layout to read the lengths from, the open still succeeds. The two defaults differ, 64
// for feature and 128 for input reports, so mixing them up would show.
TEST_F(UsbConnectionTest, UnreadableLayoutUsesDefaultLengths) {
    hid.add({.path = "/dev/hidraw7", .lengths = std::nullopt});
    auto connection = open("USB:///dev/hidraw7");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->featureReportLength(), 64u);
    EXPECT_EQ(connection->inputReportLength(), 128u);
}

// Seven reports give three payloads: the raw report, the message with C0, C1 and C2 in their
// places, and the joined series. The report without C0 gives none, and the head and blocks of the
// series are not handed on one by one.
TEST_F(UsbConnectionTest, InputReportsAreSortedInArrivalOrder) {
    Received received;
    auto connection = openReceiving(received);
    ASSERT_TRUE(connection);
    // Counted with the report ID as byte 0, C0 stands at byte 1, C1 at byte 4 and C2 at byte 7,
    // which is what makes the reader take this as a whole message.
    const Bytes message = padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC2, 0x01, 0x05});
    device->sendInput({0x02, 0xAA, 0xBB});
    device->sendInput(padded({0x01, 0x00}));  // dropped
    device->sendInput(message);
    // The head announces 10 bytes and the blocks bring 4 + 4 + 2, so the series is complete with
    // the last one. Block 2 arrives before block 1, yet its bytes must land behind those of block
    // 1.
    device->sendInput(headReport(10));
    device->sendInput(blockReport(1, 2, {5, 6, 7, 8}));
    device->sendInput(blockReport(1, 1, {1, 2, 3, 4}));
    device->sendInput(blockReport(1, 3, {9, 10}));
    ASSERT_TRUE(received.waitFor(3));
    // waitFor is content with three payloads. Waiting until the reader has taken all input gives a
    // wrongly delivered extra one the time to show up in the size check below.
    ASSERT_TRUE(device->waitUntilInputTaken());
    const auto payloads = received.all();
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0], padded({0xAA, 0xBB}, 64));  // report 2 whole, padding included
    // Only the ID byte is cut off; the padding of the message stays.
    EXPECT_EQ(payloads[1], Bytes(message.begin() + 1, message.end()));
    EXPECT_EQ(payloads[2], (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Expected are three payloads: the two-byte series and the 0x07 report, both taken before there
// was a callback, then the 0x01 report sent after it was set. The stray block in between must not
// appear.
TEST_F(UsbConnectionTest, ReportsBeforeTheCallbackAreKeptAndDeliveredFirst) {
    auto connection = open();
    ASSERT_TRUE(connection);
    // The series completes with no one to hand it to yet; the report behind
    // it already waits, so the same drain takes it.
    device->sendInputs({headReport(2), blockReport(1, 1, {1, 2}), {0x02, 0x07}});
    // The reader holds what it drained and reads no further meanwhile.
    ASSERT_TRUE(device->waitUntilQueued(0));
    Received received;
    connection->setDataCallback(&Received::onData, &received);
    device->sendInput(blockReport(1, 2, {3, 4}));  // no series any more: dropped
    device->sendInput({0x02, 0x01});
    ASSERT_TRUE(received.waitFor(3));
    ASSERT_TRUE(device->waitUntilInputTaken());
    // Comparing the whole list checks the order as well as the number: what was kept comes before
    // what arrived later.
    EXPECT_EQ(received.all(), (std::vector<Bytes>{{1, 2}, padded({0x07}, 64), padded({0x01}, 64)}));
}

TEST_F(UsbConnectionTest, CloseWhileIdleEndsTheReaderWithoutCallbacks) {
    std::atomic<int> calls{0};
    auto connection = open();
    ASSERT_TRUE(connection);
    // Data and lost-link callbacks count into the same variable, so a final 0 rules out both:
    // closing an idle connection is not reported as a lost link.
    connection->setDataCallback([](iConnection*, uint8_t*, int, void* c) { ++*static_cast<std::atomic<int>*>(c); },
                                &calls);
    connection->disconnectCallback = [](const char*, int, void* c) { ++*static_cast<std::atomic<int>*>(c); };
    connection->disconnectContext = &calls;
    ASSERT_TRUE(device->waitUntilInputTaken());  // the reader is blocked in its read
    connection->close();
    // Read without waiting, because the handle must already be closed when close returns.
    EXPECT_EQ(device->openHandles(), 0);
    EXPECT_EQ(calls, 0);
    const uint8_t payload[] = {1};
    // 4 is the result for a connection that has been closed.
    EXPECT_EQ(connection->sendData(payload, 1, 0), 4);
    connection->close();  // a second close does nothing
    EXPECT_NE(connection->dataCallback, nullptr);  // close leaves the callbacks set
}

// The lost-link report of an unplugged device; its handler closes and
// deletes the connection from inside the report, as the device object does.
struct LostLink {
    USBConnection* connection = nullptr;
    std::atomic<int> calls{0};
    std::thread::id thread;
    std::string address;
    int reason = 0;
    Signal done;

    static void onLost(const char* address, int reason, void* context) {
        auto* self = static_cast<LostLink*>(context);
        // Counted before anything else, so that a second report would raise the number above 1.
        ++self->calls;
        self->thread = std::this_thread::get_id();
        // The string copies the text now, so the test can still compare it after the connection is
        // deleted.
        self->address = address;
        self->reason = reason;
        // Close and delete run on the very thread that reports the loss. A close that waited for
        // this thread to finish would never return.
        self->connection->close();
        delete self->connection;
        // Raised last, so when the test wakes up all fields are filled in and the connection is
        // gone.
        self->done.raise();
    }
};

TEST_F(UsbConnectionTest, UnplugIsReportedOnceOnItsOwnThreadAndMayCloseInside) {
    Received received;
    auto connection = openReceiving(received);
    ASSERT_TRUE(connection);
    LostLink lost;
    lost.connection = connection.get();
    connection->disconnectCallback = &LostLink::onLost;
    connection->disconnectContext = &lost;
    device->sendInput({0x02, 0x01});
    // One delivery has to come through before the unplug, because it records the reader's thread
    // for the comparison further down.
    ASSERT_TRUE(received.waitFor(1));
    // Read while the connection still exists; after the unplug the handler may delete it at any
    // moment.
    const std::string address = connection->getAddress();
    connection.release();  // the handler deletes it

    device->unplug();
    ASSERT_TRUE(lost.done.wait());
    EXPECT_EQ(lost.calls, 1);
    EXPECT_EQ(lost.reason, 1);
    EXPECT_EQ(lost.address, address);
    // The report comes neither on the thread that delivered the data nor on the test's own, so the
    // handler can close the connection without waiting for itself.
    EXPECT_NE(lost.thread, received.thread);
    EXPECT_NE(lost.thread, std::this_thread::get_id());
    EXPECT_TRUE(device->waitForNoOpenHandles());
}

// Closing only the handle ends the reader as an unplugged device would, but leaves the connection
// open. Its owner still has to close it, and the result of a send changes from 1 to 4 only then.
TEST_F(UsbConnectionTest, ClosedHandleIsALostLink) {
    auto connection = open();
    ASSERT_TRUE(connection);
    Signal reported;
    // The lambda captures nothing, so it converts to the plain function pointer the field needs;
    // the Signal travels in the context.
    connection->disconnectCallback = [](const char*, int, void* c) { static_cast<Signal*>(c)->raise(); };
    connection->disconnectContext = &reported;
    connection->closeHandle();
    EXPECT_TRUE(reported.wait());
    const uint8_t payload[] = {1};
    EXPECT_EQ(connection->sendData(payload, 1, 0), 1);  // lost, not closed: the device refuses
    connection->close();
    EXPECT_EQ(connection->sendData(payload, 1, 0), 4);
}

// A data callback that closes and deletes the connection the way the device
// object's handler does: on another thread, which the reader waits for and
// which is marked as part of the delivery.
struct CloseInsideDelivery {
    USBConnection* connection = nullptr;
    bool onReaderThread = false;
    Signal done;

    static void onData(iConnection*, uint8_t*, int, void* context) {
        auto* self = static_cast<CloseInsideDelivery*>(context);
        auto closeAndDelete = [self] {
            // The mark tells the connection that this thread acts for the delivery in progress. A
            // close from an unmarked thread waits for the delivery to return, while the delivery
            // waits for this thread in the join below, so neither would end.
            const ThreadMark mark(self->connection, ThreadMark::Role::delivery);
            self->connection->close();
            delete self->connection;
        };
        if (self->onReaderThread) {
            closeAndDelete();
        } else {
            std::thread worker(closeAndDelete);
            // The join keeps the delivery open until the connection is closed and deleted, which
            // is the situation under test.
            worker.join();
        }
        self->done.raise();
    }
};

TEST_F(UsbConnectionTest, CloseCompletesFromInsideADelivery) {
    for (bool onReaderThread : {false, true}) {
        SCOPED_TRACE(onReaderThread ? "on the reader thread" : "on a worker the reader waits for");
        auto connection = open();
        ASSERT_TRUE(connection);
        CloseInsideDelivery closer;
        closer.connection = connection.get();
        closer.onReaderThread = onReaderThread;
        connection->setDataCallback(&CloseInsideDelivery::onData, &closer);
        // The callback deletes the connection, so the test gives up its ownership before it sends
        // the first report; otherwise the connection would be deleted twice.
        connection.release();
        device->sendInput({0x02, 0x01});
        device->sendInput({0x02, 0x02});  // never delivered: the connection is gone
        // done is raised after the delete, so from here on only closer and device may be used.
        ASSERT_TRUE(closer.done.wait());
        EXPECT_TRUE(device->waitForNoOpenHandles());
    }
}

TEST_F(UsbConnectionTest, CloseFromAnotherThreadWaitsForTheDeliveryInProgress) {
    struct Blocking {
        // entered tells the test that the delivery is running; release lets the delivery return.
        Signal entered, release;
        static void onData(iConnection*, uint8_t*, int, void* c) {
            auto* self = static_cast<Blocking*>(c);
            self->entered.raise();
            // This wait has a limit of 5 s, so the reader gets free even if the test stops before
            // it raises release.
            self->release.wait();
        }
    } blocking;
    auto connection = open();
    ASSERT_TRUE(connection);
    connection->setDataCallback(&Blocking::onData, &blocking);
    device->sendInput({0x02, 0x01});
    // Without this the close could run before the delivery began, and there would be nothing for
    // it to wait for.
    ASSERT_TRUE(blocking.entered.wait());
    auto closing = std::async(std::launch::async, [&] { connection->close(); });
    // The delivery holds the close; once it returns, the close completes.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    blocking.release.raise();
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The connection may be destroyed only when the other thread has left close, even if the timed
    // wait above failed.
    closing.wait();
    connection.reset();
    EXPECT_TRUE(device->waitForNoOpenHandles());
}

TEST_F(UsbConnectionTest, DeviceInfoAndDetails) {
    hid.add({.path = "/dev/hidraw5",
             .version = 0x0203,
             .serialNumber = "SN-42",
             .product = "A product name that is longer than thirty-one bytes",
             .manufacturer = "Maker",
             .string4 = "four",
             .string6 = "six"});
    auto connection = open("USB:///dev/hidraw5");
    ASSERT_TRUE(connection);

    DeviceInfo info{};
    EXPECT_EQ(connection->getDeviceInfo(&info), 0);
    EXPECT_EQ(info.versionNumber, 0x0203u);
    EXPECT_EQ(info.productIdNumber, 0x004Du);
    EXPECT_EQ(info.vendorIdNumber, 0xF2A7u);
    EXPECT_STREQ(info.addressText, "USB:///dev/hidraw5");
    EXPECT_STREQ(info.serialText, "SN-42");
    // The short record cuts the text to 31 bytes, while the details below give the same name in
    // full.
    EXPECT_STREQ(info.productText, "A product name that is longer t");  // 31 bytes
    EXPECT_STREQ(info.string4Text, "four");

    DeviceDetails details{};
    // The caller states the size of its record in recordSize. One byte too few gives 13 and leaves
    // the record untouched, as the product ID of 0 shows; with the exact size the same record is
    // then filled.
    details.recordSize = sizeof(DeviceDetails) - 1;
    EXPECT_EQ(connection->getDeviceDetails(&details), 13);
    EXPECT_EQ(details.productIdNumber, 0u);
    details.recordSize = sizeof(DeviceDetails);
    EXPECT_EQ(connection->getDeviceDetails(&details), 0);
    EXPECT_EQ(details.productIdNumber, 0x004Du);
    EXPECT_STREQ(details.productText, "A product name that is longer than thirty-one bytes");
    EXPECT_STREQ(details.manufacturerText, "Maker");
    EXPECT_STREQ(details.serialText, "SN-42");
    EXPECT_STREQ(details.string4Text, "four");
    EXPECT_STREQ(details.string6Text, "six");
}

TEST_F(UsbConnectionTest, DeviceInfoWhenNothingCanBeRead) {
    hid.add({.path = "/dev/hidraw6", .attributesReadable = false});
    auto connection = open("USB:///dev/hidraw6");
    ASSERT_TRUE(connection);
    DeviceInfo info{};
    // A value preset to 77 shows whether the field is written: the call still returns 0 but leaves
    // the version alone, whereas the details call answers 255.
    info.versionNumber = 77;
    EXPECT_EQ(connection->getDeviceInfo(&info), 0);
    EXPECT_EQ(info.versionNumber, 77u);
    EXPECT_EQ(info.productText, nullptr);
    DeviceDetails details{};
    details.recordSize = sizeof(DeviceDetails);
    EXPECT_EQ(connection->getDeviceDetails(&details), 255);

    // Strings that cannot be read leave the fields as they were.
    auto plain = open("USB:///dev/hidraw0");
    // This connection is to the fixture's device, which has a serial number but no manufacturer
    // text, so one record shows both a field that is filled and one that is left.
    ASSERT_TRUE(plain);
    // The record is used again with its recordSize still set; the text put in here must survive
    // the call.
    std::strcpy(details.manufacturerText, "kept");
    EXPECT_EQ(plain->getDeviceDetails(&details), 0);
    EXPECT_STREQ(details.manufacturerText, "kept");
    EXPECT_STREQ(details.serialText, "ABC123");
}

TEST(UsbTextFitting, CutsAtWholeUtf8Characters) {
    SimulatedHidService hid;
    // 30 ASCII bytes, then a two-byte character that would end at byte 32.
    hid.add({.product = std::string(30, 'a') + "\xC3\xA9"});
    std::unique_ptr<iConnection> connection(createUsbConnection("USB://"));
    ASSERT_TRUE(connection);
    DeviceInfo info{};
    connection->getDeviceInfo(&info);
    // The text has 32 bytes and the field takes 31. A plain cut would keep 0xC3 without its second
    // byte, so the whole character goes and 30 bytes remain.
    EXPECT_EQ(std::string(info.productText), std::string(30, 'a'));
}

}  // namespace
}  // namespace tavim::test

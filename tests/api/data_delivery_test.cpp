// Received data: from the module's reader thread to the host's data-string,
// data-bytes and message callbacks.
#include <stdexcept>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "support/records.h"

namespace tavim::test {
namespace {

using Kind = HostEvents::Kind;

// Reduces the events to their kinds, so that one comparison checks both which callbacks ran and in
// what order.
std::vector<Kind> kinds(const std::vector<HostEvents::Event>& events) {
    std::vector<Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// A response the device might send: type 2, C1 1, C2 0x10, payload AA BB.
std::vector<uint8_t> responseBytes() {
    const uint8_t payload[] = {0xAA, 0xBB};
    auto record = RecordPtr(CreateTAVIMMessage(TAVIM_MESSAGE_RESPONSE, 1, 0x10, TAVIM_TAG_PAYLOAD, payload, 2));
    return messageBytesOf(*record);
}

// The text form is upper-case hex, two digits a byte without separators: 0x01 0xAB becomes "01AB".
TEST_F(DeviceTest, BytesReachTheStringAndBytesCallbacksOnOneWorkerThread) {
    openMock();
    ASSERT_TRUE(mock.pushBytes({0x01, 0xAB}));
    // The bytes callback runs after the string callback, so once it is recorded the string is
    // there to check too.
    ASSERT_TRUE(events.waitForDataBytes(1, kWait));
    EXPECT_EQ(events.dataStrings(), std::vector<std::string>{"01AB"});
    EXPECT_EQ(events.dataBytes(), (std::vector<std::vector<uint8_t>>{{0x01, 0xAB}}));
    const auto seen = events.events();
    ASSERT_EQ(kinds(seen), (std::vector<Kind>{Kind::DataString, Kind::DataBytes}));
    EXPECT_EQ(seen[0].thread, seen[1].thread);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(events.records().empty());  // two bytes are no message
}

TEST_F(DeviceTest, AResponseReachesAllThreeCallbacksInOrderAndTheHostOwnsTheRecord) {
    openMock();
    const auto bytes = responseBytes();
    ASSERT_TRUE(mock.pushBytes(bytes));
    // The message callback is the last of the three, so waiting for its record covers the two
    // before it.
    ASSERT_TRUE(events.waitForRecords(1, kWait));
    const auto seen = events.events();
    ASSERT_EQ(kinds(seen), (std::vector<Kind>{Kind::DataString, Kind::DataBytes, Kind::Response}));
    EXPECT_EQ(seen[0].thread, seen[2].thread);
    EXPECT_EQ(seen[1].thread, seen[2].thread);

    closeDevice();  // the record outlives the callback and the connection
    const auto record = events.records().at(0).record;
    EXPECT_EQ(record->messageType, 2);
    EXPECT_EQ(record->headerC2, 0x10);
    EXPECT_EQ(payloadOf(*record), (std::vector<uint8_t>{0xAA, 0xBB}));
    // Turning the received record back into bytes must give exactly what was pushed, which also
    // covers the header values not compared above.
    EXPECT_EQ(messageBytesOf(*record), bytes);
}

TEST_F(DeviceTest, AnUnclaimedNotificationIsReleasedAndAnEmptyDeliveryStillCallsTheDataCallbacks) {
    OnDeviceNotificationMessage(nullptr);
    openMock();
    auto notification = RecordPtr(CreateTAVIMMessage(TAVIM_MESSAGE_NOTIFICATION, 1, 2, TAVIM_TAG_PAYLOAD, nullptr, 0));
    ASSERT_TRUE(mock.pushBytes(messageBytesOf(*notification)));  // no callback: released (ASan checks)
    // An empty push counts as a delivery of its own. It is the second one, hence the wait for two
    // and index 1 below.
    ASSERT_TRUE(mock.pushBytes({}));
    ASSERT_TRUE(events.waitForDataBytes(2, kWait));
    EXPECT_EQ(events.dataStrings().at(1), "");
    EXPECT_TRUE(events.dataBytes().at(1).empty());
    closeDevice();  // every delivery has ended once close returns
    EXPECT_TRUE(events.records().empty());
}

// The two handlers throw different types, a standard exception and an int, so catching only
// std::exception would not be enough. The response must still reach the message callback after
// both have thrown.
TEST_F(DeviceTest, AThrowingHostCallbackStopsNothing) {
    events.onDataString([](const char*) { throw std::runtime_error("host fault"); });
    events.onDataBytes([](const uint8_t*, int) { throw 42; });
    openMock();
    ASSERT_TRUE(mock.pushBytes(responseBytes()));
    // This second delivery shows that the thread survived the first one's exceptions.
    ASSERT_TRUE(mock.pushBytes({0x05}));
    ASSERT_TRUE(events.waitForDataBytes(2, kWait));
    // No wait of its own is needed: deliveries run one after another, so the first one's record
    // precedes the second one's bytes.
    EXPECT_EQ(events.records().size(), 1u);
    EXPECT_EQ(events.dataStrings().at(1), "05");
    EXPECT_TRUE(isDeviceConnected());
}

TEST_F(DeviceTest, DeliveriesFromOneReaderArriveInOrder) {
    openMock();
    for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(mock.pushBytes({i}));
    ASSERT_TRUE(events.waitForDataBytes(20, kWait));
    const auto received = events.dataBytes();
    // Each push must arrive as its own one-byte delivery, neither merged with a neighbour nor
    // reordered.
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(received[i], std::vector<uint8_t>{i});
}

// The close runs on the thread that makes the delivery, so waiting there for that delivery to end
// would deadlock.
TEST_F(DeviceTest, ClosingFromInsideTheDataCallbackCompletes) {
    events.onDataBytes([](const uint8_t*, int) {
        // The host may send and close from inside its callback.
        const uint8_t reply = 0x99;
        sendDataBytes(&reply, 1);
        closeDevice();
    });
    openMock();
    ASSERT_TRUE(mock.pushBytes({0x01}));
    // openMock cleared the earlier states, so 4 and 0 can only come from the close inside the
    // callback.
    ASSERT_TRUE(events.waitForStates({4, 0}, kWait));
    EXPECT_FALSE(isDeviceConnected());
    EXPECT_EQ(mock.lastSent(), std::vector<uint8_t>{0x99});
    // Waited for rather than read at once, so the connection may be destroyed after the 0 is
    // reported.
    EXPECT_TRUE(events.waitFor([&] { return mock.stats().destroys == 1; }, kWait));
    const auto seen = events.events();
    EXPECT_NE(seen.back().thread, std::this_thread::get_id());  // the 0 came from the worker
}

TEST_F(DeviceTest, WithoutCallbacksDeliveriesStillRunAndEnd) {
    OnDeviceDataString(nullptr);
    OnDeviceDataBytes(nullptr);
    OnDeviceResponseMessage(nullptr);
    openMock();
    ASSERT_TRUE(mock.pushBytes(responseBytes()));
    ASSERT_TRUE(mock.pushBytes({0x01}));
    // Closes without waiting for the two pushes. The state callback is still registered, so the
    // reported 4 and 0 show that the close completed.
    closeDevice();
    EXPECT_TRUE(events.waitForStates({4, 0}, kWait));
    EXPECT_TRUE(events.dataStrings().empty());
    EXPECT_TRUE(events.records().empty());
}

}  // namespace
}  // namespace tavim::test

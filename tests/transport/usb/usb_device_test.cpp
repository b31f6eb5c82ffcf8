// A host driving USB devices through the C interface, with simulated devices
// behind the HID service: every address form, report layouts, block series,
// unplugging, closing from inside callbacks, and the USB device list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tavim/TAVIM.h>

#include "codec/hex_text.h"
#include "support/host_events.h"
#include "support/late_callbacks.h"
#include "support/simulated_hid.h"
#include "usb_reports.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
// Limit for the waits on host events, which are raised by other threads than the test's.
constexpr auto kWait = 5s;
using Bytes = std::vector<uint8_t>;

// Gives the text expected from the data string callback, which reports the same bytes as the data
// bytes callback, but as hex.
std::string hex(const Bytes& bytes) { return bytesToHex(bytes.data(), static_cast<int>(bytes.size())); }

class UsbDeviceTest : public ::testing::Test {
protected:
    // The C interface takes no handle: connection type, address and open device are shared by the
    // whole process. Each test therefore sets the type itself and TearDown puts the rest back.
    void SetUp() override { setConnectionType(TAVIM_CONNECTION_USB); }
    void TearDown() override {
        // TearDown also runs after a failed assertion and before the members are destroyed, so a
        // device left open is closed while the simulated service and the event recorder still
        // exist.
        closeDevice();
        setAddress("");
    }

    // Opens the device at address; the two state reports are checked and forgotten.
    void open(const char* address = "USB://") {
        // Events from before are dropped so that the states 1 and 3 awaited below can only come
        // from this open.
        events.clear();
        setAddress(address);
        openDevice();
        // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
        // as failed but goes on.
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        events.clear();
    }

    // Sends a raw report that marks the end of a sequence, and waits until it
    // is through: everything sent before has then been handled.
    void sendMarkerAndWait(std::size_t deliveriesBefore) {
        // Relies on reports being handled in the order they are sent. deliveriesBefore is the
        // number of deliveries expected since the events were last cleared, so the marker has to
        // be the next one. If a report that should be dropped was delivered, the count is reached
        // too early and the checks on the last delivery or the total fail.
        first->sendInput({0x02, 0xFE});
        // Each report is delivered first as a string and then as bytes; both are awaited, so the
        // marker is completely through when this returns.
        ASSERT_TRUE(events.waitForDataStrings(deliveriesBefore + 1, kWait));
        ASSERT_TRUE(events.waitForDataBytes(deliveriesBefore + 1, kWait));
        EXPECT_EQ(events.dataBytes().back(), padded({0xFE}, 64));
    }

    SimulatedHidService hid;
    std::shared_ptr<SimulatedHidDevice> first = hid.add({.path = "/dev/hidraw0", .serialNumber = "ABC123"});
    std::shared_ptr<SimulatedHidDevice> second = hid.add({.path = "/dev/hidraw1", .serialNumber = "XYZ"});
    HostEvents events;
};

TEST_F(UsbDeviceTest, OpensByEveryAddressForm) {
    // Numbers count from 0, and only the leading digits matter, so 1x opens the same device as 1.
    // The serial number and the scheme match in any letter case, but xyz has to match in full:
    // ABC12 does not find ABC123. An index or path with no device behind it fails, here 2 and
    // /dev/hidraw7.
    struct Case {
        const char* address;
        SimulatedHidDevice* opens;  // null: the open fails
    } cases[] = {
        {"", first.get()},           {"USB://", first.get()},  {"USB://0", first.get()},
        {"USB://1", second.get()},   {"USB://1x", second.get()}, {"USB://xyz", second.get()},
        {"usb:///dev/hidraw1", second.get()}, {"USB://2", nullptr}, {"USB://ABC12", nullptr},
        {"USB:///dev/hidraw7", nullptr},
    };
    const uint8_t byte = 0x42;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        events.clear();
        setAddress(c.address);
        openDevice();
        if (c.opens == nullptr) {
            // A failed open goes from 1 straight to 0, without the 3 of an open device or the 4 of
            // a close.
            EXPECT_TRUE(events.waitForStates({1, 0}, kWait));
            EXPECT_FALSE(isDeviceConnected());
            continue;
        }
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        // The same device is opened in several rounds and keeps its reports, so the check looks at
        // the increase and not at the total.
        const std::size_t before = c.opens->featureReports().size();
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
        // The count is taken on the device the address should mean; a send through any other
        // device would return OK too but leave this count unchanged.
        EXPECT_EQ(c.opens->featureReports().size(), before + 1);
        closeDevice();
        // The events were not cleared after the open, so its states 1 and 3 are still there ahead
        // of the close's 4 and 0.
        EXPECT_TRUE(events.waitForStates({1, 3, 4, 0}, kWait));
    }
}

TEST_F(UsbDeviceTest, ReportLayouts) {
    open();
    EXPECT_EQ(sendDataString("010203"), TAVIM_SEND_OK);
    ASSERT_TRUE(first->waitForFeatureReports(1));
    EXPECT_EQ(first->featureReports()[0], padded({5, 1, 2, 3}));
    // 65 bytes plus the ID exceed the report of 65 bytes. The send fails as a whole and nothing is
    // cut off or split, so the device still has just the one report.
    const Bytes tooLong(65, 0x11);
    EXPECT_EQ(sendDataBytes(tooLong.data(), 65), TAVIM_SEND_FAILED);
    EXPECT_EQ(first->featureReports().size(), 1u);

    // Report 2: raw data, handed on whole with its padding.
    first->sendInput({0x02, 0xAA, 0xBB});
    ASSERT_TRUE(events.waitForDataBytes(1, kWait));  // the bytes come after the string
    EXPECT_EQ(events.dataStrings()[0], hex(padded({0xAA, 0xBB}, 64)));
    EXPECT_EQ(events.dataBytes().at(0), padded({0xAA, 0xBB}, 64));

    // Another report ID with a whole response: the message and its record.
    const Bytes response = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x05,
                            0xC3, 0x01, 0x00, 0xC4, 0x02, 0x12, 0x34};
    // The report ID plus the 16 response bytes make 17. The host nevertheless gets 64 bytes,
    // because the rest of the report arrives as padding.
    Bytes report = {0x01};
    report.insert(report.end(), response.begin(), response.end());
    first->sendInput(report);
    ASSERT_TRUE(events.waitForRecords(1, kWait));
    EXPECT_EQ(events.dataStrings().at(1), hex(padded(response, 64)));
    const auto records = events.records();
    EXPECT_EQ(records[0].kind, HostEvents::Kind::Response);
    // The value behind C1 01 in the response, which shows that the record was read from this very
    // message.
    EXPECT_EQ(records[0].record->headerC1, 7);

    // Dropped: no C0 at byte 1; C0 and C1 but no C2 at byte 7.
    first->sendInput(padded({0x01, 0x00, 0xC0}));
    first->sendInput(padded({0x03, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC4}));
    // Two deliveries are expected so far, the raw report and the response. The two reports sent
    // just before must add none, which makes the marker the third.
    sendMarkerAndWait(2);
    EXPECT_EQ(events.dataStrings().size(), 3u);
    EXPECT_EQ(events.dataStrings().back(), hex(padded({0xFE}, 64)));
}

TEST_F(UsbDeviceTest, BlockSeries) {
    const Bytes none;
    // A long response, sent as a series whose slices come out of order.
    Bytes longResponse = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x05, 0xC3, 0x01, 0x00, 0xC4, 0x50};
    for (int i = 0; i < 0x50; ++i) longResponse.push_back(static_cast<uint8_t>(i));
    // The response has 14 bytes up to and including the length 0x50, then 80 data bytes, 94 in
    // all. The slices hold 40, 40 and 14 of them, so the head block announces 94.
    const Bytes part1(longResponse.begin(), longResponse.begin() + 40);
    const Bytes part2(longResponse.begin() + 40, longResponse.begin() + 80);
    const Bytes part3(longResponse.begin() + 80, longResponse.end());
    const uint32_t total = static_cast<uint32_t>(longResponse.size());
    // In the last case the first head announces 99 bytes and one slice of 40 follows. The second
    // head discards both, so the three slices after it complete the 94 bytes on their own. In the
    // case of a head with 0, the block behind it belongs to no series and is dropped.
    struct Case {
        const char* what;
        std::vector<Bytes> reports;
        Bytes joined;  // empty: nothing is handed on
    } cases[] = {
        {"out-of-order slices are joined once, in block order",
         {headReport(total), blockReport(1, 2, part2), blockReport(1, 3, part3), blockReport(1, 1, part1)},
         longResponse},
        {"a block before any head block is dropped",
         {blockReport(1, 1, part1), headReport(total), blockReport(1, 1, part1), blockReport(1, 2, part2),
          blockReport(1, 3, part3)},
         longResponse},
        {"a repeated block number replaces the first copy",
         {headReport(total), blockReport(1, 1, Bytes(40, 0xEE)), blockReport(1, 2, part2), blockReport(1, 1, part1),
          blockReport(1, 3, part3)},
         longResponse},
        {"a head block announcing 0 starts no series",
         {headReport(0), blockReport(1, 1, part1)},
         none},
        {"a new head block mid-series starts over",
         {headReport(total + 5), blockReport(1, 1, part1), headReport(total), blockReport(1, 1, part1),
          blockReport(1, 2, part2), blockReport(1, 3, part3)},
         longResponse},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        for (const Bytes& report : c.reports) first->sendInput(report);
        // A completed series counts as one delivery, however many reports it took; a series that
        // never starts counts as none.
        sendMarkerAndWait(c.joined.empty() ? 0 : 1);
        const auto strings = events.dataStrings();
        if (c.joined.empty()) {
            EXPECT_EQ(strings.size(), 1u);  // the marker alone
        } else {
            ASSERT_EQ(strings.size(), 2u);
            EXPECT_EQ(strings[0], hex(c.joined));
            ASSERT_EQ(events.records().size(), 1u);
            // The length behind C4 is found only if the slices were joined in block order, since
            // it stands at the end of the 14 leading bytes.
            EXPECT_EQ(events.records()[0].record->dataLength, 0x50);
        }
    }
}

TEST_F(UsbDeviceTest, UnplugIsReportedOnceAndTheHandlerMayCloseInside) {
    open();
    first->sendInput({0x02, 0x01});
    // A delivery that came through proves that the reader is running before the device is pulled.
    ASSERT_TRUE(events.waitForDataStrings(1, kWait));
    // The handler closes the device from inside the state report, on the thread that delivers it,
    // so the close must not wait for that report to end.
    events.onState([](int state) {
        if (state == TAVIM_STATE_DISCONNECTED) closeDevice();
    });
    // Drops the data delivery, so that the recorded states and events below come from the unplug
    // alone.
    events.clear();

    first->unplug();
    ASSERT_TRUE(events.waitForStates({0}, kWait));
    // The state is recorded as the handler runs, so the close inside it may still be under way
    // here and has to be awaited.
    ASSERT_TRUE(events.waitFor([] { return !isDeviceConnected(); }, kWait));
    EXPECT_TRUE(first->waitForNoOpenHandles());
    // The close inside the handler adds no 4 and no second 0; the host hears of the loss once.
    EXPECT_EQ(events.states(), std::vector<int>{0});
    // Not the host's thread. (That it is not the reader either is checked on
    // the connection itself, while the reader still runs to compare with.)
    const auto recorded = events.events();
    const auto state = std::find_if(recorded.begin(), recorded.end(),
                                    [](const HostEvents::Event& e) { return e.kind == HostEvents::Kind::State; });
    ASSERT_NE(state, recorded.end());
    EXPECT_NE(state->thread, std::this_thread::get_id());
    const uint8_t byte = 1;
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_NO_DEVICE);

    // The next open finds the device that is still there.
    events.onState(nullptr);
    open();
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
    EXPECT_EQ(second->featureReports().size(), 1u);
}

TEST_F(UsbDeviceTest, CloseFromInsideTheDataCallbackCompletes) {
    open();
    // Runs inside the delivery of the first report, with a second one already sent or about to be.
    events.onDataString([](const char*) { closeDevice(); });
    first->sendInput({0x02, 0x01});
    first->sendInput({0x02, 0x02});
    ASSERT_TRUE(events.waitForStates({4, 0}, kWait));
    ASSERT_TRUE(first->waitForNoOpenHandles());
    // Nothing of the second report may reach the host once the close has taken effect.
    EXPECT_EQ(events.dataStrings().size(), 1u);
    EXPECT_FALSE(isDeviceConnected());
}

TEST_F(UsbDeviceTest, NoCallbackRunsAfterCloseReturnsWhileReportsStream) {
    LateCallbacks late(events);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Tells the watcher, before the open, that callbacks are allowed again; otherwise the
        // state reports of this round would count as late.
        late.reopened();
        open();
        std::atomic<bool> stop{false};
        std::thread streamer([&] {
            // Keeps sending through the close and until stop is set, so that reports are in flight
            // at the moment closeDevice returns. The counter wraps from 255 to 0, which does no
            // harm because the contents are not checked.
            for (uint8_t n = 0; !stop; ++n) {
                first->sendInput({0x02, n});
                std::this_thread::sleep_for(100us);
            }
        });
        // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined,
        // which ends the whole program.
        EXPECT_TRUE(events.waitForDataBytes(5, kWait));
        closeDevice();
        // Has to follow closeDevice directly, for from this call on any callback counts as late.
        late.closeReturned();
        EXPECT_FALSE(late.anyWithin(20ms));
        stop = true;
        streamer.join();
        // Reports sent after the close are still queued in the device and would otherwise be
        // delivered in the next round.
        first->clearInputs();
    }
    EXPECT_EQ(late.count(), 0);
}

TEST_F(UsbDeviceTest, AReportWaitingBeforeTheOpenIsDeliveredAfterIt) {
    first->sendInput({0x02, 0x11});
    first->sendInput({0x02, 0x22});
    events.clear();
    setAddress("USB://");
    // Called directly, because the open helper clears the events after the state reports and could
    // drop the deliveries this test looks for.
    openDevice();
    ASSERT_TRUE(events.waitForDataBytes(2, kWait));
    EXPECT_EQ(events.dataBytes(), (std::vector<Bytes>{padded({0x11}, 64), padded({0x22}, 64)}));
    const std::vector<HostEvents::Event> seen = events.events();
    // Guards the fixed indexes below; with fewer events the test ends here instead of reading past
    // the end.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].kind, HostEvents::Kind::State);
    // The first two events are the states 1 and 3, so the host knows that the device is open
    // before any of the waiting data arrives.
    EXPECT_EQ(seen[2].kind, HostEvents::Kind::DataString);
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
}

TEST_F(UsbDeviceTest, CloseWhileIdleAndSendAfterClose) {
    open();
    // Makes sure the reader has nothing left to take, so that the close has to end a read that is
    // waiting for input.
    ASSERT_TRUE(first->waitUntilInputTaken());
    closeDevice();
    // Checked without waiting: both state reports have to be through when closeDevice returns, and
    // so does the closing of the handle.
    EXPECT_EQ(events.states(), (std::vector<int>{4, 0}));
    EXPECT_EQ(first->openHandles(), 0);
    EXPECT_TRUE(events.dataStrings().empty());
    const uint8_t byte = 1;
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_NO_DEVICE);
    EXPECT_EQ(sendDataString("01"), TAVIM_SEND_NO_DEVICE);
}

TEST_F(UsbDeviceTest, DeviceListOfUsbDevices) {
    hid.add({.path = "/dev/hidraw2"});                         // no serial number
    hid.add({.path = "/dev/hidraw3", .productId = 0x004E});   // not ours
    requestDeviceList(TAVIM_CONNECTION_USB);
    ASSERT_TRUE(events.waitForDeviceLists(1, kWait));
    const auto list = events.deviceLists().at(0);
    EXPECT_EQ(list.type, TAVIM_CONNECTION_USB);
    // The two devices of the fixture and the one without a serial number are listed; the one with
    // product ID 0x004E is left out.
    ASSERT_EQ(list.entries.size(), 3u);
    // Serial number, address and product ID of each entry, in the order the devices were added.
    // The product ID is text of four hex digits, and a missing serial number is an empty string.
    const char* expected[][3] = {{"ABC123", "USB:///dev/hidraw0", "004D"},
                                 {"XYZ", "USB:///dev/hidraw1", "004D"},
                                 {"", "USB:///dev/hidraw2", "004D"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list.entries[i].reserved, "");
        EXPECT_EQ(list.entries[i].serialNumber, expected[i][0]);
        EXPECT_EQ(list.entries[i].address, expected[i][1]);
        EXPECT_EQ(list.entries[i].productId, expected[i][2]);
    }

    // A listed address opens that device; the first listing's texts stay valid.
    requestDeviceList(TAVIM_CONNECTION_USB);
    ASSERT_TRUE(events.waitForDeviceLists(2, kWait));
    // Reads through the pointer from the first listing on purpose, after a second listing has been
    // delivered.
    EXPECT_STREQ(list.entries[1].addressPointer, "USB:///dev/hidraw1");
    // The address goes back in exactly as listed, and the report count of the second device shows
    // that it leads to the right one.
    open(list.entries[1].address.c_str());
    const uint8_t byte = 1;
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
    EXPECT_EQ(second->featureReports().size(), 1u);
}

// Stands outside the fixture, whose two devices would be listed. Here the only device has another
// vendor ID, and a listing that finds nothing is not reported at all, not even as an empty list.
TEST(UsbDeviceList, NoDeviceGivesNoCallback) {
    SimulatedHidService hid;
    hid.add({.path = "/dev/hidraw0", .vendorId = 0x1234});
    HostEvents events;
    requestDeviceList(TAVIM_CONNECTION_USB);
    EXPECT_TRUE(events.deviceLists().empty());
}

}  // namespace
}  // namespace tavim::test

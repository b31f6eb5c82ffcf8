// USB devices replugged under a handle opened with TAVIM_OPEN_RECONNECT: one
// opened by position is found again by its serial number and IDs, not by
// the position, which names another device while it is away (also where its
// serial number would read as an index or a path, or where it has none); one
// opened by serial number or path by that again; and an arrival the system
// tells of brings the next try forward however long the backoff has grown.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fed_sources.h"
#include "handle_recorder.h"
#include "support/simulated_hid.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

tavim_open_options reconnectOptions(int maxMs = 2000) {
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_RECONNECT;
    options.reconnect_max_ms = maxMs;
    return options;
}

bool waitForErrorWith(tavim_device* device, const std::string& part, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (std::string(tavim_device_error(device)).find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool contains(const Bytes& bytes, uint8_t value) {
    for (uint8_t b : bytes) {
        if (b == value) return true;
    }
    return false;
}

// Opened by position; while it is away the other device sits at that
// position and is not taken; it comes back at another path.
TEST(HandleUsbReconnect, ADeviceOpenedByPositionComesBackByWhatItIs) {
    struct Case {
        const char* name;
        const char* address;
        std::optional<std::string> serial;
        const char* failedTry;  // in the text of a try that finds nothing
    };
    const Case cases[] = {
        {"by index", "USB://0", "AAA1", "serial number AAA1, vendor F2A7, product 004D"},
        {"as the first device", "USB://", "AAA1", "serial number AAA1"},
        {"a serial number that reads as an index", "USB://0", "12", "serial number 12,"},
        {"a serial number that reads as a path", "USB://", "-7", "serial number -7,"},
        {"no serial number", "USB://0", std::nullopt, "without a serial number, vendor F2A7, product 004D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedHidService hid;
        auto first = hid.add({.path = "/dev/hidraw0", .serialNumber = c.serial});
        auto other = hid.add({.path = "/dev/hidraw1", .serialNumber = "BBB2"});
        HandleRecorder recorder;
        const tavim_events events = recorder.events();
        const tavim_open_options options = reconnectOptions();
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open_ex(c.address, &options, &events, &recorder, &device), TAVIM_OK) << tavim_last_error();
        EXPECT_STREQ(tavim_address(device), "USB:///dev/hidraw0");

        first->unplug();
        ASSERT_TRUE(recorder.waitForLost());
        ASSERT_TRUE(waitForErrorWith(device, c.failedTry)) << tavim_device_error(device);
        EXPECT_TRUE(recorder.restoredThreads().empty());
        EXPECT_EQ(other->openHandles(), 0) << "the device now at that position is not opened";
        const uint8_t lost[] = {0x01};
        EXPECT_EQ(tavim_send(device, lost, 1), TAVIM_E_CLOSED);

        auto back = hid.add({.path = "/dev/hidraw2", .serialNumber = c.serial});
        ASSERT_TRUE(recorder.waitForRestored(1)) << tavim_device_error(device);
        other->sendInput({0x02, 0x22});
        back->sendInput({0x02, 0x11});
        back->sendInput({0x02, 0x12});
        ASSERT_TRUE(recorder.waitForData(2));
        EXPECT_FALSE(recorder.waitForData(3, 200ms)) << "nothing from the other device";
        const std::vector<Bytes> data = recorder.data();
        EXPECT_TRUE(contains(data[0], 0x11));
        EXPECT_TRUE(contains(data[1], 0x12));
        EXPECT_EQ(recorder.order(), "lrdd");
        tavim_device_stats stats{};
        ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
        EXPECT_EQ(stats.reconnects, 1u);

        const uint8_t sent[] = {0x33, 0x34};
        ASSERT_EQ(tavim_send(device, sent, 2), TAVIM_OK) << tavim_last_error();
        EXPECT_EQ(back->featureReports().size(), 1u);
        EXPECT_TRUE(other->featureReports().empty());
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
    }
}

// Opened by serial number or path: found again by that, wherever the serial
// number turns up, or whatever sits at the path.
TEST(HandleUsbReconnect, ADeviceOpenedBySerialNumberOrPathComesBackByThat) {
    struct Case {
        const char* address;
        SimulatedHidProfile back;
    };
    const Case cases[] = {
        {"USB://AAA1", {.path = "/dev/hidraw2", .serialNumber = "AAA1"}},
        {"USB:///dev/hidraw0", {.path = "/dev/hidraw0", .serialNumber = "CCC3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SimulatedHidService hid;
        auto first = hid.add({.path = "/dev/hidraw0", .serialNumber = "AAA1"});
        HandleRecorder recorder;
        const tavim_events events = recorder.events();
        const tavim_open_options options = reconnectOptions();
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open_ex(c.address, &options, &events, &recorder, &device), TAVIM_OK) << tavim_last_error();
        first->unplug();
        ASSERT_TRUE(recorder.waitForLost());
        auto back = hid.add(c.back);
        ASSERT_TRUE(recorder.waitForRestored(1)) << tavim_device_error(device);
        back->sendInput({0x02, 0x11});
        ASSERT_TRUE(recorder.waitForData(1));
        EXPECT_EQ(recorder.order(), "lrd");
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
    }
}

// The backoff has grown to seconds; the arrival the system tells of brings
// the try at once. (The next try by the waits comes 3.2 s after the sixth.)
TEST(HandleUsbReconnect, AnArrivalBringsTheTryForward) {
    FedSources sources;
    SimulatedHidService hid;
    auto first = hid.add({.path = "/dev/hidraw0", .serialNumber = "AAA1"});
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    const tavim_open_options options = reconnectOptions(600000);
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex("USB://0", &options, &events, &recorder, &device), TAVIM_OK) << tavim_last_error();
    const int listed = hid.listings();
    first->unplug();
    ASSERT_TRUE(recorder.waitForLost());
    ASSERT_TRUE(sources.waitForAtLeast(1)) << "the reconnect subscribes";
    EXPECT_EQ(sources.kinds(), std::vector<platform::DeviceClass>{platform::DeviceClass::hid});
    // Each try lists once.
    const auto end = Clock::now() + 10s;
    while (hid.listings() < listed + 6 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_GE(hid.listings(), listed + 6);

    auto back = hid.add({.path = "/dev/hidraw5", .serialNumber = "AAA1"});
    const auto told = Clock::now();
    sources.send(arrived("/dev/hidraw5"));
    ASSERT_TRUE(recorder.waitForRestored(1, 10s)) << tavim_device_error(device);
    EXPECT_LT(Clock::now() - told, 2s) << "brought forward by the arrival";
    EXPECT_TRUE(sources.waitForLive(0)) << "up again: the subscription is given up";
    back->sendInput({0x02, 0x11});
    ASSERT_TRUE(recorder.waitForData(1));
    EXPECT_EQ(recorder.order(), "lrd");
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

}  // namespace
}  // namespace tavim::test

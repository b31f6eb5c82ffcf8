// A USB device opened by position and replugged, with TAVIM_OPEN_RECONNECT:
// it is found again by its serial number, not by the position, which names
// another device while it is away.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "handle_recorder.h"
#include "support/simulated_hid.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;

TEST(HandleUsbReconnect, ADeviceOpenedByIndexComesBackBySerialNumber) {
    SimulatedHidService hid;
    auto first = hid.add({.path = "/dev/hidraw0", .serialNumber = "AAA1"});
    auto other = hid.add({.path = "/dev/hidraw1", .serialNumber = "BBB2"});
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_RECONNECT;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex("USB://0", &options, &events, &recorder, &device), TAVIM_OK) << tavim_last_error();
    EXPECT_STREQ(tavim_address(device), "USB:///dev/hidraw0");

    first->unplug();
    ASSERT_TRUE(recorder.waitForLost());
    // Tries find no device with that serial number; the one now at index 0
    // is not taken.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::string(tavim_device_error(device)).find("AAA1") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(std::string(tavim_device_error(device)).find("AAA1"), std::string::npos) << tavim_device_error(device);
    EXPECT_TRUE(recorder.restoredThreads().empty());

    auto back = hid.add({.path = "/dev/hidraw2", .serialNumber = "AAA1"});
    ASSERT_TRUE(recorder.waitForRestored(1)) << tavim_device_error(device);
    back->sendInput({0x02, 0x11});
    other->sendInput({0x02, 0x22});
    ASSERT_TRUE(recorder.waitForData(1));
    const auto delivered = recorder.data()[0];
    EXPECT_NE(std::find(delivered.begin(), delivered.end(), 0x11), delivered.end()) << "the replugged device's";
    EXPECT_FALSE(recorder.waitForData(2, 300ms)) << "nothing from the other device";
    EXPECT_EQ(recorder.order(), "lrd");
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

}  // namespace
}  // namespace tavim::test

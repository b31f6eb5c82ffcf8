// tavim_close while a send on another thread waits for a USB device that
// never answers its feature report (a real device can hold the system's call
// for seconds): the close ends the send, returns at once, and the send
// fails with TAVIM_E_CLOSED without touching the freed handle (run under AddressSanitizer).
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <future>

#include "support/simulated_hid.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;

TEST(HandleUsbClose, EndsASendTheDeviceDoesNotAnswer) {
    SimulatedHidService hid;
    auto silent = hid.add({.path = "/dev/hidraw0", .answersFeatureReports = false});
    // Rounds, so that a send leaving late meets a handle already freed.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open("USB://", nullptr, nullptr, &device), 0) << tavim_last_error();
        auto send = std::async(std::launch::async, [device] {
            const uint8_t byte = 0x42;
            return tavim_send(device, &byte, 1);
        });
        ASSERT_TRUE(silent->waitForWaitingSend());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tavim_close(device), 0);
        EXPECT_LE(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(send.get(), TAVIM_E_CLOSED);  // the close ended it
    }
}

}  // namespace
}  // namespace tavim::test

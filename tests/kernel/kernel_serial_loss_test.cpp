// A real USB serial port pulled from under a handle: a CDC ACM gadget whose
// UDC is unbound while the host holds its /dev/ttyACMn through cdc_acm. The
// handle reports the loss once, within 1 s, after what came before, with its
// reason; sends then say closed. In both delivery modes.
#include <gtest/gtest.h>

#include <tavim/devices.h>

#include <chrono>
#include <future>
#include <string>

#include "acm_gadget.h"
#include "devices/handle_recorder.h"
#include "kernel_support.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(KernelSerialLoss, AnAcmAdapterUnpluggedUnderAHandleIsReportedLostWithItsReason) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    for (const bool queueMode : {false, true}) {
        SCOPED_TRACE(queueMode ? "queue" : "callbacks");
        AcmGadget adapter("tavim_acm", uniqueSerial("acm"));
        ASSERT_TRUE(adapter.ok()) << adapter.error();
        const std::string address = "Serial://PORT=" + adapter.hostTty();
        test::HandleRecorder recorder;
        std::promise<std::string> inLost;
        recorder.lostHook = [&](tavim_device* device) { inLost.set_value(tavim_device_error(device)); };
        const tavim_events events = recorder.events();
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open(address.c_str(), queueMode ? nullptr : &events, &recorder, &device), TAVIM_OK)
            << tavim_last_error();

        // A frame from the device comes first; a quiet line is no loss.
        ASSERT_TRUE(adapter.send("0102\n"));
        uint8_t buffer[64];
        int length = 0;
        if (queueMode) {
            ASSERT_EQ(tavim_receive(device, 5000, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
            EXPECT_EQ(length, 2);
        } else {
            ASSERT_TRUE(recorder.waitForData(1));
        }
        EXPECT_STREQ(tavim_device_error(device), "");

        const auto pulled = Clock::now();
        ASSERT_TRUE(adapter.unplug());
        if (queueMode) {
            EXPECT_EQ(tavim_receive(device, -1, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
            EXPECT_EQ(std::string(tavim_last_error()), std::string(tavim_device_error(device)));
        } else {
            auto reason = inLost.get_future();
            ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(reason.get(), std::string(tavim_device_error(device)));
            EXPECT_EQ(recorder.data().size(), 1u);
        }
        EXPECT_LT(Clock::now() - pulled, 1s);
        const std::string reason = tavim_device_error(device);
        EXPECT_EQ(reason.rfind(address + ": the device was removed", 0), 0u) << reason;
        EXPECT_EQ(tavim_send_hex(device, "0304"), TAVIM_E_CLOSED);
        EXPECT_EQ(std::string(tavim_last_error()), reason);
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
        EXPECT_LE(recorder.lost().size(), 1u);
    }
}

}  // namespace
}  // namespace tavim::kernel

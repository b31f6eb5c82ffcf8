// Two real devices open at once through the handle interface: each send
// reaches its own device, each device's input reaches its own handle on its
// own thread, and pulling one leaves the other working.
#include <gtest/gtest.h>

#include <tavim/devices.h>

#include <chrono>
#include <memory>
#include <vector>

#include "devices/handle_recorder.h"
#include "kernel_support.h"
#include "transport/usb/usb_reports.h"
#include "uhid_device.h"
#include "usb_gadget.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using test::padded;
constexpr auto kWait = 5s;

struct Opened {
    test::HandleRecorder recorder;
    tavim_device* handle = nullptr;
    ~Opened() {
        if (handle != nullptr) tavim_close(handle);
    }
    int open(const std::string& address) {
        const tavim_events callbacks = recorder.events();
        return tavim_open(address.c_str(), &callbacks, &recorder, &handle);
    }
};

TEST(KernelTwoDevices, EachHandleTalksToItsOwnDevice) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UhidDevice uhid({.uniq = uniqueSerial("TU")});
    UsbGadget gadget("tavim-two", {.serial = uniqueSerial("TG")});
    ASSERT_TRUE(uhid.ok()) << uhid.error();
    ASSERT_TRUE(gadget.ok()) << gadget.error();
    auto first = std::make_unique<Opened>();
    Opened second;
    ASSERT_EQ(first->open("USB://" + uhid.profile().uniq), 0) << tavim_last_error();
    ASSERT_EQ(second.open("USB://" + gadget.profile().serial), 0) << tavim_last_error();

    // Sends: the uhid device sees its own report and only that one.
    const uint8_t mine[] = {0x01, 0x02};
    EXPECT_EQ(tavim_send(first->handle, mine, 2), 0);
    ASSERT_TRUE(uhid.waitForFeatureSets(1, kWait));
    EXPECT_EQ(uhid.featureSets(), std::vector<Bytes>{padded({0x05, 0x01, 0x02})});

    // Input from both at once, interleaved; each handle gets its own, in order.
    std::vector<Bytes> fromUhid, fromGadget;
    for (uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(uhid.sendInput(padded({0x02, 0xA0, i})));
        ASSERT_TRUE(gadget.sendInput(padded({0x02, 0xB0, i})));
        fromUhid.push_back(padded({0xA0, i}, 64));
        fromGadget.push_back(padded({0xB0, i}, 64));
    }
    ASSERT_TRUE(first->recorder.waitForData(20, kWait));
    ASSERT_TRUE(second.recorder.waitForData(20, kWait));
    EXPECT_EQ(first->recorder.data(), fromUhid);
    EXPECT_EQ(second.recorder.data(), fromGadget);
    EXPECT_NE(first->recorder.threads().front(), second.recorder.threads().front());

    // Pulling one: only its handle loses the link; the other goes on.
    uhid.destroy();
    ASSERT_TRUE(first->recorder.waitForLost(kWait));
    first.reset();
    ASSERT_TRUE(gadget.sendInput(padded({0x02, 0xC0})));
    ASSERT_TRUE(second.recorder.waitForData(21, kWait));
    EXPECT_EQ(second.recorder.data().back(), padded({0xC0}, 64));
    EXPECT_TRUE(second.recorder.lost().empty());
}

}  // namespace
}  // namespace tavim::kernel

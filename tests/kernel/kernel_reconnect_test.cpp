// Handles opened with TAVIM_OPEN_RECONNECT on real devices: a device pulled
// and plugged again with the same serial number (a uhid device destroyed and
// created again, a USB gadget unbound and bound) is lost once and restored
// once, and deliveries and sends go on through the same handle, in order; a
// device opened by index is not replaced by another that appears at that
// index first; and the kernel's notice of the arrival brings the try at once
// however long the backoff has grown.
#include <gtest/gtest.h>

#include <tavim/devices.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/handle_recorder.h"
#include "kernel_support.h"
#include "pluggable_device.h"
#include "transport/usb/usb_reports.h"
#include "uhid_device.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::padded;
constexpr auto kWait = 5s;

tavim_open_options reconnectOptions(int maxMs = 2000) {
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_RECONNECT;
    options.reconnect_max_ms = maxMs;
    return options;
}

struct Reconnecting {
    test::HandleRecorder recorder;
    tavim_device* handle = nullptr;
    ~Reconnecting() {
        if (handle != nullptr) tavim_close(handle);
    }
    int open(const std::string& address, const tavim_open_options& options = reconnectOptions()) {
        const tavim_events callbacks = recorder.events();
        return tavim_open_ex(address.c_str(), &options, &callbacks, &recorder, &handle);
    }
    int send(const Bytes& bytes) { return tavim_send(handle, bytes.data(), static_cast<int>(bytes.size())); }
};

struct Address {
    const char* name;
    bool byIndex;
};

class KernelReconnect : public ::testing::TestWithParam<std::tuple<DeviceKind, Address>> {};

TEST_P(KernelReconnect, PulledAndPluggedAgainWithTheSameSerialNumber) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    const auto [kind, address] = GetParam();
    PluggableDevice device(kind);
    ASSERT_TRUE(device.ok()) << device.error();
    Reconnecting opened;
    // The device is the only one attached, so it is device 0.
    ASSERT_EQ(opened.open(address.byIndex ? "USB://0" : "USB://" + device.serial()), TAVIM_OK) << tavim_last_error();
    ASSERT_TRUE(device.sendInput(padded({0x02, 0x01})));
    ASSERT_TRUE(opened.recorder.waitForData(1, kWait));
    // The gadget's feature reports stall on this kernel; sends are seen on uhid.
    const bool sends = kind == DeviceKind::uhid;
    if (sends) {
        ASSERT_EQ(opened.send({0x10}), TAVIM_OK) << tavim_last_error();
    }

    device.pull();
    ASSERT_TRUE(opened.recorder.waitForLost(kWait));
    EXPECT_EQ(opened.send({0x11}), TAVIM_E_CLOSED);
    ASSERT_TRUE(device.plug()) << device.error();
    ASSERT_TRUE(opened.recorder.waitForRestored(1, kWait)) << tavim_device_error(opened.handle);

    ASSERT_TRUE(device.sendInput(padded({0x02, 0x02})));
    ASSERT_TRUE(device.sendInput(padded({0x02, 0x03})));
    ASSERT_TRUE(opened.recorder.waitForData(3, kWait));
    EXPECT_EQ(opened.recorder.data(), (std::vector<Bytes>{padded({0x01}, 64), padded({0x02}, 64), padded({0x03}, 64)}));
    if (sends) {
        ASSERT_EQ(opened.send({0x12}), TAVIM_OK) << tavim_last_error();
        ASSERT_EQ(opened.send({0x13}), TAVIM_OK) << tavim_last_error();
        ASSERT_TRUE(device.uhid()->waitForFeatureSets(2, kWait));
        EXPECT_EQ(device.uhid()->featureSets(),
                  (std::vector<Bytes>{padded({0x05, 0x12}), padded({0x05, 0x13})}))
            << "the new device gets the sends after the restore, in order";
    }
    EXPECT_FALSE(opened.recorder.waitForLostCount(2, 200ms));
    EXPECT_EQ(opened.recorder.order(), "dlrdd");
    EXPECT_EQ(opened.recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
    EXPECT_EQ(tavim_close(opened.handle), TAVIM_OK);
    opened.handle = nullptr;
    opened.recorder.closed();
    EXPECT_EQ(opened.recorder.late(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelReconnect,
                         ::testing::Combine(::testing::Values(DeviceKind::uhid, DeviceKind::gadget),
                                            ::testing::Values(Address{"BySerialNumber", false},
                                                              Address{"ByIndex", true})),
                         [](const auto& info) {
                             return std::string(kindName(std::get<0>(info.param))) + std::get<1>(info.param).name;
                         });

// Opened as device 0; while it is away another device appears and is
// device 0 now: it is looked at and let go, never taken. The first comes
// back and the handle carries on with it.
TEST(KernelReconnectByIndex, AnotherDeviceThatAppearsFirstIsNotTaken) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    const std::string serial = uniqueSerial("RA");
    auto first = std::make_unique<UhidDevice>(UhidProfile{.uniq = serial});
    ASSERT_TRUE(first->ok()) << first->error();
    Reconnecting opened;
    ASSERT_EQ(opened.open("USB://0"), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(std::string(tavim_address(opened.handle)), "USB://" + first->node());

    first->destroy();
    ASSERT_TRUE(opened.recorder.waitForLost(kWait));
    UhidDevice other({.uniq = uniqueSerial("RB")});
    ASSERT_TRUE(other.ok()) << other.error();
    // A try lists it (the listing opens each node to see it opens) and finds
    // no device with the first one's serial number.
    ASSERT_TRUE(other.waitForCloses(1, kWait)) << "a try looked at the other device";
    ASSERT_TRUE(other.waitForCloses(2, kWait)) << "and again";
    const std::string said = tavim_device_error(opened.handle);
    EXPECT_NE(said.find("no USB device with serial number " + serial), std::string::npos) << said;
    EXPECT_TRUE(opened.recorder.restoredThreads().empty());
    EXPECT_EQ(opened.send({0x21}), TAVIM_E_CLOSED);
    EXPECT_TRUE(other.featureSets().empty());
    ASSERT_TRUE(other.sendInput(padded({0x02, 0x22})));

    UhidDevice back({.uniq = serial});
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(opened.recorder.waitForRestored(1, kWait)) << tavim_device_error(opened.handle);
    ASSERT_TRUE(other.sendInput(padded({0x02, 0x23})));
    ASSERT_TRUE(back.sendInput(padded({0x02, 0x24})));
    ASSERT_TRUE(opened.recorder.waitForData(1, kWait));
    EXPECT_FALSE(opened.recorder.waitForData(2, 300ms)) << "nothing from the other device";
    EXPECT_EQ(opened.recorder.data()[0], padded({0x24}, 64));
    ASSERT_EQ(opened.send({0x25}), TAVIM_OK) << tavim_last_error();
    ASSERT_TRUE(back.waitForFeatureSets(1, kWait));
    EXPECT_EQ(back.featureSets(), std::vector<Bytes>{padded({0x05, 0x25})});
    EXPECT_TRUE(other.featureSets().empty());
    EXPECT_EQ(opened.recorder.order(), "lrd");
}

// Away for 3.3 s with a backoff bound of ten minutes: the next try by the
// waits comes 6.3 s after the loss, but the kernel's notice of the device
// coming back brings it at once.
TEST(KernelReconnectNotice, TheArrivalBringsTheTryForward) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    const std::string serial = uniqueSerial("RN");
    auto device = std::make_unique<UhidDevice>(UhidProfile{.uniq = serial});
    ASSERT_TRUE(device->ok()) << device->error();
    Reconnecting opened;
    ASSERT_EQ(opened.open("USB://" + serial, reconnectOptions(600000)), TAVIM_OK) << tavim_last_error();
    device->destroy();
    ASSERT_TRUE(opened.recorder.waitForLost(kWait));
    std::this_thread::sleep_for(3300ms);  // the outage itself
    EXPECT_TRUE(opened.recorder.restoredThreads().empty());
    const auto plugged = Clock::now();
    device = std::make_unique<UhidDevice>(UhidProfile{.uniq = serial});
    ASSERT_TRUE(device->ok()) << device->error();
    ASSERT_TRUE(opened.recorder.waitForRestored(1, 10s)) << tavim_device_error(opened.handle);
    EXPECT_LT(Clock::now() - plugged, 2s);
    ASSERT_TRUE(device->sendInput(padded({0x02, 0x31})));
    ASSERT_TRUE(opened.recorder.waitForData(1, kWait));
    EXPECT_EQ(opened.recorder.order(), "lrd");
}

}  // namespace
}  // namespace tavim::kernel

// Pulling a device out from under the library through the real driver:
// UHID_DESTROY and unbinding a USB gadget, while a read is pending and while
// a send waits for the device. Each gives exactly one lost link within 1 s,
// close does not hang, no callback comes after close, and the device opens
// again once it is back.
#include <gtest/gtest.h>

#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <chrono>
#include <future>
#include <string>

#include "devices/handle_recorder.h"
#include "kernel_support.h"
#include "pluggable_device.h"
#include "support/host_events.h"
#include "support/late_callbacks.h"
#include "transport/usb/usb_reports.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::padded;
constexpr auto kWait = 5s;
constexpr auto kLostWithin = 1s;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class KernelRemoval : public ::testing::TestWithParam<DeviceKind> {
protected:
    void SetUp() override {
        TAVIM_REQUIRE_KERNEL_DEVICES();
        device = std::make_unique<PluggableDevice>(GetParam());
        ASSERT_TRUE(device->ok()) << device->error();
    }

    // Opens through the flat interface and sees one input report come through.
    void openFlat() {
        events.clear();
        setConnectionType(TAVIM_CONNECTION_USB);
        setAddress(("USB://" + device->serial()).c_str());
        openDevice();
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        ASSERT_TRUE(device->sendInput(padded({0x02, 0x11})));
        ASSERT_TRUE(events.waitForDataBytes(1, kWait));
        events.clear();
    }

    // Exactly one state report, 0, within 1 s of start; none after it.
    void expectOneLostLink(Clock::time_point start) {
        ASSERT_TRUE(events.waitForStateCount(1, kWait));
        EXPECT_LE(since(start), kLostWithin);
        EXPECT_FALSE(events.waitForStateCount(2, 300ms));
        EXPECT_EQ(events.states(), std::vector<int>{TAVIM_STATE_DISCONNECTED});
        const auto closeStart = Clock::now();
        closeDevice();
        EXPECT_LE(since(closeStart), kLostWithin);
        EXPECT_FALSE(isDeviceConnected());
        EXPECT_EQ(events.states(), std::vector<int>{TAVIM_STATE_DISCONNECTED});
    }

    std::unique_ptr<PluggableDevice> device;
    test::HostEvents events;
};

TEST_P(KernelRemoval, PulledWhileAReadIsPendingFlat) {
    openFlat();
    test::LateCallbacks late(events);
    const auto start = Clock::now();
    device->pull();
    expectOneLostLink(start);
    late.closeReturned();
    EXPECT_FALSE(late.anyWithin(100ms));
}

TEST_P(KernelRemoval, PulledWhileAReadIsPendingHandle) {
    test::HandleRecorder recorder;
    const tavim_events callbacks = recorder.events();
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(("USB://" + device->serial()).c_str(), &callbacks, &recorder, &handle), 0)
        << tavim_last_error();
    ASSERT_TRUE(device->sendInput(padded({0x02, 0x22})));
    ASSERT_TRUE(recorder.waitForData(1, kWait));
    const auto start = Clock::now();
    device->pull();
    ASSERT_TRUE(recorder.waitForLost(kWait));
    EXPECT_LE(since(start), kLostWithin);
    const uint8_t byte = 1;
    EXPECT_EQ(tavim_send(handle, &byte, 1), TAVIM_E_CLOSED);
    const auto closeStart = Clock::now();
    EXPECT_EQ(tavim_close(handle), 0);
    EXPECT_LE(since(closeStart), kLostWithin);
    recorder.closed();
    EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
    EXPECT_EQ(recorder.late(), 0);
}

TEST_P(KernelRemoval, ReplugAndReopen) {
    openFlat();
    device->pull();
    ASSERT_TRUE(events.waitForStateCount(1, kWait));
    closeDevice();
    ASSERT_TRUE(device->plug()) << device->error();
    // Reopened by its serial number: the new node, wherever the kernel put it.
    openFlat();
    ASSERT_TRUE(device->sendInput(padded({0x02, 0x33})));
    ASSERT_TRUE(events.waitForDataBytes(1, kWait));
    EXPECT_EQ(events.dataBytes()[0], padded({0x33}, 64));
    if (UhidDevice* uhid = device->uhid()) {
        const uint8_t byte = 0x44;
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
        EXPECT_EQ(uhid->featureSets().size(), 1u);
    }
    closeDevice();
    setAddress("");
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelRemoval, ::testing::Values(DeviceKind::uhid, DeviceKind::gadget),
                         [](const auto& info) { return std::string(kindName(info.param)); });

// A send waits for the device's answer to its feature report; pulling the
// device then ends the send with a failure, and the link is lost once.
class KernelRemovalDuringSend : public ::testing::Test {
protected:
    void SetUp() override {
        TAVIM_REQUIRE_KERNEL_DEVICES();
        ASSERT_TRUE(device.ok()) << device.error();
        device.holdFeatureSets(true);
    }
    UhidDevice device{{.uniq = uniqueSerial("S")}};
};

TEST_F(KernelRemovalDuringSend, Flat) {
    test::HostEvents events;
    setConnectionType(TAVIM_CONNECTION_USB);
    setAddress(("USB://" + device.node()).c_str());
    openDevice();
    ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
    events.clear();
    auto send = std::async(std::launch::async, [] {
        const uint8_t byte = 0x55;
        return sendDataBytes(&byte, 1);
    });
    ASSERT_TRUE(device.waitForPendingFeatureSet(kWait));
    const auto start = Clock::now();
    device.destroy();
    ASSERT_EQ(send.wait_for(kWait), std::future_status::ready);
    EXPECT_LE(since(start), kLostWithin);
    EXPECT_EQ(send.get(), TAVIM_SEND_FAILED);
    ASSERT_TRUE(events.waitForStateCount(1, kWait));
    EXPECT_LE(since(start), kLostWithin);
    EXPECT_FALSE(events.waitForStateCount(2, 300ms));
    EXPECT_EQ(events.states(), std::vector<int>{TAVIM_STATE_DISCONNECTED});
    closeDevice();
    setAddress("");
}

TEST_F(KernelRemovalDuringSend, Handle) {
    test::HandleRecorder recorder;
    const tavim_events callbacks = recorder.events();
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(("USB://" + device.node()).c_str(), &callbacks, &recorder, &handle), 0)
        << tavim_last_error();
    auto send = std::async(std::launch::async, [handle] {
        const uint8_t byte = 0x66;
        return tavim_send(handle, &byte, 1);
    });
    ASSERT_TRUE(device.waitForPendingFeatureSet(kWait));
    const auto start = Clock::now();
    device.destroy();
    ASSERT_EQ(send.wait_for(kWait), std::future_status::ready);
    const int sent = send.get();
    EXPECT_TRUE(sent == TAVIM_E_SEND || sent == TAVIM_E_CLOSED) << tavim_error_name(sent);
    ASSERT_TRUE(recorder.waitForLost(kWait));
    EXPECT_LE(since(start), kLostWithin);
    const auto closeStart = Clock::now();
    EXPECT_EQ(tavim_close(handle), 0);
    EXPECT_LE(since(closeStart), kLostWithin);
    recorder.closed();
    EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
    EXPECT_EQ(recorder.late(), 0);
}

}  // namespace
}  // namespace tavim::kernel

namespace tavim::kernel {
namespace {

// A device that never answers a feature report: the kernel gives up on it
// only after its own time limit (5 s). A close meanwhile ends the send at
// once instead of waiting for that.
TEST_F(KernelRemovalDuringSend, CloseDuringAnUnansweredSendHandle) {
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(("USB://" + device.node()).c_str(), nullptr, nullptr, &handle), 0) << tavim_last_error();
    auto send = std::async(std::launch::async, [handle] {
        const uint8_t byte = 0x77;
        return tavim_send(handle, &byte, 1);
    });
    ASSERT_TRUE(device.waitForPendingFeatureSet(kWait));
    const auto start = Clock::now();
    EXPECT_EQ(tavim_close(handle), 0);
    EXPECT_LE(since(start), kLostWithin);
    ASSERT_EQ(send.wait_for(kWait), std::future_status::ready);
    EXPECT_LE(since(start), kLostWithin);
    EXPECT_NE(send.get(), 0);
}

TEST_F(KernelRemovalDuringSend, CloseDuringAnUnansweredSendFlat) {
    test::HostEvents events;
    setConnectionType(TAVIM_CONNECTION_USB);
    setAddress(("USB://" + device.node()).c_str());
    openDevice();
    ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
    auto send = std::async(std::launch::async, [] {
        const uint8_t byte = 0x55;
        return sendDataBytes(&byte, 1);
    });
    ASSERT_TRUE(device.waitForPendingFeatureSet(kWait));
    const auto start = Clock::now();
    closeDevice();
    EXPECT_LE(since(start), kLostWithin);
    ASSERT_EQ(send.wait_for(kWait), std::future_status::ready);
    EXPECT_LE(since(start), kLostWithin);
    EXPECT_EQ(send.get(), TAVIM_SEND_FAILED);
    setAddress("");
}

}  // namespace
}  // namespace tavim::kernel

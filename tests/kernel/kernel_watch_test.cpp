// Device arrival and removal through the kernel's own uevents: a watch sees
// a real device plugged and pulled (a uhid device, a USB gadget) within a
// second, with the entry tavim_list gives, and each once.
#include <gtest/gtest.h>

#include <tavim/devices.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "pluggable_device.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
    int event;
    std::string address, serial;
    uint16_t vendor, product;
    Clock::time_point at;
};

// The watch's callbacks, for one serial number.
class WatchLog {
public:
    explicit WatchLog(std::string serial) : serial_(std::move(serial)) {}

    static int onEvent(const tavim_device_info* device, int event, void* user) {
        auto& log = *static_cast<WatchLog*>(user);
        if (device->serial_number == nullptr || log.serial_ != device->serial_number) return 0;
        std::lock_guard<std::mutex> hold(log.lock_);
        log.seen_.push_back({event, device->address ? device->address : "", device->serial_number,
                             device->vendor_id, device->product_id, Clock::now()});
        log.changed_.notify_all();
        return 0;
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return seen_.size() >= n; });
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }

private:
    const std::string serial_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

class KernelWatch : public ::testing::TestWithParam<DeviceKind> {};

TEST_P(KernelWatch, APluggedAndPulledDeviceIsReportedOnceEachWithinASecond) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    const DeviceKind kind = GetParam();
    std::unique_ptr<PluggableDevice> device;
    // The serial number is known before the device exists: the watch starts first.
    const std::string serial = uniqueSerial("W");
    WatchLog log(serial);
    tavim_watch* watch = nullptr;
    ASSERT_EQ(tavim_watch_start(TAVIM_CONNECTION_USB, 0, &WatchLog::onEvent, &log, &watch), 0) << tavim_last_error();

    const auto plugged = Clock::now();
    device = std::make_unique<PluggableDevice>(kind, serial);
    ASSERT_TRUE(device->ok()) << device->error();
    ASSERT_TRUE(log.waitFor(1, 5s)) << "no arrival";
    auto seen = log.seen();
    EXPECT_EQ(seen[0].event, TAVIM_DEVICE_ARRIVED);
    EXPECT_LT(seen[0].at - plugged, 1s + (kind == DeviceKind::gadget ? 1s : 0s)) << "a gadget enumerates first";
    EXPECT_EQ(seen[0].address, "USB://" + device->node());
    EXPECT_EQ(seen[0].vendor, 0xF2A7);
    EXPECT_EQ(seen[0].product, 0x004D);
    // The address opens the device it names.
    tavim_device* opened = nullptr;
    ASSERT_EQ(tavim_open(seen[0].address.c_str(), nullptr, nullptr, &opened), 0) << tavim_last_error();
    EXPECT_EQ(tavim_close(opened), 0);

    const auto pulled = Clock::now();
    device->pull();
    ASSERT_TRUE(log.waitFor(2, 5s)) << "no removal";
    seen = log.seen();
    EXPECT_EQ(seen[1].event, TAVIM_DEVICE_LEFT);
    EXPECT_LT(seen[1].at - pulled, 1s);
    EXPECT_EQ(seen[1].address, seen[0].address);

    // The kernel tells of each device several times (hid, hidraw, usb): still
    // one report each.
    EXPECT_FALSE(log.waitFor(3, 300ms));
    EXPECT_EQ(tavim_watch_stop(watch), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelWatch, ::testing::Values(DeviceKind::uhid, DeviceKind::gadget),
                         [](const auto& info) { return std::string(kindName(info.param)); });

}  // namespace
}  // namespace tavim::kernel

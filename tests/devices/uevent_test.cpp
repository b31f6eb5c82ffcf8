// The kernel's device events: what a uevent datagram tells a watch, and, as
// root, the real uevent socket carrying a synthetic kernel event for a node
// of a recorded hidraw tree into a watch.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_watch.h"
#include "platform/posix/hidraw.h"
#include "platform/posix/uevent_message.h"
#include "transport/usb/hid_service_choice.h"
#include "transport/usb/hidraw_fixtures.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using platform::DeviceClass;

// Fields as the kernel sends them: "ACTION@DEVPATH", then KEY=VALUE, each
// ending in NUL.
std::string datagram(const std::vector<std::string>& fields) {
    std::string out;
    // The NUL is added as a char, because a "\0" literal would append nothing. Two fields of three
    // characters each give 8 bytes, so the result has to travel with its size and not as a C
    // string.
    for (const std::string& f : fields) out += f + '\0';
    return out;
}

// Builds one whole event. The action and path each appear twice, once in the "add@/devices/..."
// header and once as ACTION and DEVPATH. The device part of the path matches the hidDeviceName the
// socket test gives its tree.
std::string kernelEvent(const std::string& action, const std::string& subsystem, const std::string& devName) {
    const std::string devPath = "/devices/virtual/misc/uhid/0003:F2A7:004D.0009/" + subsystem + "/" + devName;
    std::vector<std::string> fields = {action + "@" + devPath, "ACTION=" + action, "DEVPATH=" + devPath,
                                       "SUBSYSTEM=" + subsystem};
    // An empty devName drops the field altogether and does not send "DEVNAME=" with no value, so
    // the "no node" case covers an absent key.
    if (!devName.empty()) fields.push_back("DEVNAME=" + devName);
    fields.push_back("SEQNUM=4711");
    return datagram(fields);
}

// Runs each datagram through parseUevent and then deviceEventOf. A refusal by either step leaves
// got empty, so std::nullopt in the table does not say which of the two turned the event down.
TEST(UeventMessage, WhatEachEventTellsAWatch) {
    struct Case {
        const char* name;
        std::string data;
        DeviceClass kind;
        std::optional<platform::DeviceEvent> expected;
    };
    // The flag in an expected event is true only for "remove"; "add" and "move" both count as
    // present. The path is DEVNAME put under the "/dev" passed below, so "hidraw3" becomes
    // "/dev/hidraw3". The case without a final NUL is pieced together by hand because datagram()
    // ends every field with one.
    const Case cases[] = {
        {"hidraw added", kernelEvent("add", "hidraw", "hidraw3"), DeviceClass::hid,
         platform::DeviceEvent{false, "/dev/hidraw3"}},
        {"hidraw removed", kernelEvent("remove", "hidraw", "hidraw3"), DeviceClass::hid,
         platform::DeviceEvent{true, "/dev/hidraw3"}},
        {"renamed", kernelEvent("move", "tty", "ttyUSB1"), DeviceClass::serial,
         platform::DeviceEvent{false, "/dev/ttyUSB1"}},
        {"tty in a subdirectory", kernelEvent("add", "tty", "serial/by-x"), DeviceClass::serial,
         platform::DeviceEvent{false, "/dev/serial/by-x"}},
        {"changed in place", kernelEvent("change", "hidraw", "hidraw3"), DeviceClass::hid, std::nullopt},
        {"bound to a driver", kernelEvent("bind", "tty", "ttyACM0"), DeviceClass::serial, std::nullopt},
        {"a tty for a HID watch", kernelEvent("add", "tty", "ttyUSB0"), DeviceClass::hid, std::nullopt},
        {"a hidraw for a serial watch", kernelEvent("add", "hidraw", "hidraw0"), DeviceClass::serial, std::nullopt},
        {"another subsystem", kernelEvent("add", "input", "input/event4"), DeviceClass::hid, std::nullopt},
        {"no node", kernelEvent("add", "hidraw", ""), DeviceClass::hid, std::nullopt},
        {"a node outside /dev", kernelEvent("add", "hidraw", "../etc/passwd"), DeviceClass::hid, std::nullopt},
        {"an absolute node", kernelEvent("add", "hidraw", "/tmp/hidraw3"), DeviceClass::hid, std::nullopt},
        {"udev's own message", datagram({"libudev", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}),
         DeviceClass::hid, std::nullopt},
        {"no action", datagram({"add@/devices/x", "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}), DeviceClass::hid,
         std::nullopt},
        {"last field without its NUL", "remove@/devices/x" + std::string(1, '\0') +
                                           datagram({"ACTION=remove", "SUBSYSTEM=hidraw"}) + "DEVNAME=hidraw7",
         DeviceClass::hid, platform::DeviceEvent{true, "/dev/hidraw7"}},
        {"empty", "", DeviceClass::hid, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<platform::DeviceEvent> got;
        if (const auto uevent = platform::parseUevent(c.data.data(), c.data.size())) {
            got = platform::deviceEventOf(*uevent, c.kind, "/dev");
        }
        // Must stay an ASSERT: once both agree, a filled got means c.expected is filled too, and
        // the dereferences below rely on that.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->left, c.expected->left);
            EXPECT_EQ(got->path, c.expected->path);
        }
    }
}

// A socket that sends on the kernel's uevent group, as only root may.
class KernelGroupSender {
public:
    // The socket is never bound, since it only sends. If it cannot be opened, fd_ stays negative
    // and problem_ holds the reason, so check problem() before calling send().
    KernelGroupSender() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {
        if (fd_ < 0) problem_ = std::string("no uevent socket: ") + std::strerror(errno);
    }
    ~KernelGroupSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    KernelGroupSender(const KernelGroupSender&) = delete;
    KernelGroupSender& operator=(const KernelGroupSender&) = delete;

    const std::string& problem() const { return problem_; }
    // "" when sent, else why not.
    std::string send(const std::string& data) const {
        sockaddr_nl group{};
        group.nl_family = AF_NETLINK;
        // nl_groups is a bit mask: the value 1 sets the lowest bit, which is multicast group 1.
        group.nl_groups = 1;
        if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0)
            return std::strerror(errno);
        return "";
    }

private:
    int fd_;
    std::string problem_;
};

// Says yes to everything, because the node in the socket test is a plain file made with ofstream.
bool anyFileIsANode(int) { return true; }

// Collects what the watch reports. The callback writes seen under the mutex and the test waits on
// it, so the object has to outlive the watch that holds its pointer.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> seen;

    static int callback(const tavim_device_info* device, int event, void* user) {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard lock(self->mutex);
        self->seen.emplace_back(event, device->address);
        self->changed.notify_all();
        return 0;
    }
    // count is the total since the start, not the number of new reports. The predicate is tested
    // before sleeping, so a report that came earlier is not missed; after 5 s without enough of
    // them the result is false.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    }
};

TEST(UeventSocket, ASyntheticKernelEventForAFixtureNodeIsAnArrival) {
    if (::geteuid() != 0) GTEST_SKIP() << "sending on the kernel's uevent group needs root (CAP_NET_ADMIN)";
    KernelGroupSender sender;
    if (!sender.problem().empty()) GTEST_SKIP() << sender.problem();

    SysfsTree tree;
    const std::unique_ptr<platform::HidService> service =
        platform::makeHidrawService(tree.sys().string(), tree.dev().string(), anyFileIsANode);
    // Only a raw pointer is handed over; the unique_ptr above keeps ownership.
    usb::useHidService(service.get());
    // The platform's own subscription, noted, so the arrival cannot have
    // come from the once-a-second comparison.
    bool subscribed = false;
    std::string why;
    setDeviceEventSourceFactory([&](DeviceClass kind, std::string& reason) {
        auto source = platform::subscribeDeviceEvents(kind, reason);
        subscribed = source != nullptr;
        why = reason;
        return source;
    });
    Reports reports;
    tavim_watch* watch = nullptr;
    const int started = tavim_watch_start(TAVIM_CONNECTION_USB, 0, Reports::callback, &reports, &watch);
    // Unset before the first ASSERT can leave the test, as the lambda refers to locals of this
    // function.
    setDeviceEventSourceFactory({});
    ASSERT_EQ(started, TAVIM_OK);
    ASSERT_TRUE(subscribed) << why;

    // Added only after the watch has started, so hidraw9 is new to it and not part of what it
    // found at the start.
    tree.add({.name = "hidraw9",
              .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "KERNEL9"),
              .reportDescriptor = kVendorTerminal,
              .hidDeviceName = "0003:F2A7:004D.0009",
              .usbProduct = "Terminal",
              .usbManufacturer = "Maker"},
             9);
    const std::filesystem::path node = tree.dev() / "hidraw9";
    // The node file has to exist before the event that names it goes out.
    std::ofstream(node) << "";
    const std::string sent = sender.send(kernelEvent("add", "hidraw", "hidraw9"));
    // A refused send skips the test, and this early exit needs the same teardown as the normal
    // end.
    if (!sent.empty()) {
        tavim_watch_stop(watch);
        usb::useHidService(nullptr);
        GTEST_SKIP() << "the kernel's uevent group refused the event: " << sent;
    }
    // Waiting for the arrival before removing the node keeps the two changes from merging or
    // swapping order.
    EXPECT_TRUE(reports.waitFor(1));
    std::filesystem::remove(node);
    EXPECT_EQ(sender.send(kernelEvent("remove", "hidraw", "hidraw9")), "");
    EXPECT_TRUE(reports.waitFor(2));
    EXPECT_EQ(tavim_watch_stop(watch), TAVIM_OK);
    usb::useHidService(nullptr);
    const std::string address = "USB://" + node.string();
    // Comparing the whole list also catches a duplicate or an extra report. It is read without the
    // mutex, so it belongs after tavim_watch_stop.
    EXPECT_EQ(reports.seen,
              (std::vector<std::pair<int, std::string>>{{TAVIM_DEVICE_ARRIVED, address}, {TAVIM_DEVICE_LEFT, address}}));
}

}  // namespace
}  // namespace tavim::test

/*
 * Sets up a HID gadget and moves reports through its device side. Construction runs in a fixed
 * order, building the gadget, binding it and waiting for the host's node, then opening the hidg
 * node; the first step that fails ends it and leaves its reason in error_. Reports then pass
 * through hidg_, which is opened once and kept across unplug() and plug(), while node_ is looked
 * up again at each successful bind.
 */
#include "usb_gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "hidraw_nodes.h"

namespace tavim::kernel {
namespace fs = std::filesystem;
namespace {

constexpr auto kNodeTime = std::chrono::milliseconds(5000);

}  // namespace

UsbGadget::UsbGadget(std::string name, GadgetProfile profile)
    : gadget_(std::move(name), "hid.usb0"), profile_(std::move(profile)) {
    if (!build()) return;
    if (!plug()) return;
    openHidg();
}

bool UsbGadget::build() {
    GadgetIds ids;
    ids.vendor = profile_.vendor;
    ids.product = profile_.product;
    ids.bcdDevice = profile_.bcdDevice;
    ids.serial = profile_.serial;
    ids.manufacturer = profile_.manufacturer;
    ids.productName = profile_.product_name;
    ids.configuration = "HID";
    return gadget_.make(
        ids,
        [this](const std::string& function) {
            // The descriptor is binary, so the string is built from a range, which keeps zero
            // bytes that a C string would end at.
            return writeSysFile(function + "/protocol", "0") && writeSysFile(function + "/subclass", "0") &&
                   writeSysFile(function + "/report_length", std::to_string(profile_.reportLength)) &&
                   writeSysFile(function + "/report_desc",
                                std::string(profile_.descriptor.begin(), profile_.descriptor.end()));
        },
        &error_);
}

bool UsbGadget::plug() { return gadget_.bind(profile_.udc, &error_) && waitForNode(); }

bool UsbGadget::waitForNode() {
    // Cleared first, so a wait that runs out leaves ok() false instead of showing the path from an
    // earlier plug.
    node_.clear();
    if (auto node = waitForHidrawNode(profile_.vendor, profile_.product, profile_.serial, kNodeTime)) {
        node_ = *node;
        return true;
    }
    error_ = "no hidraw node for gadget " + gadget_.name();
    return false;
}

bool UsbGadget::unplug() {
    const std::string node = node_;
    if (!gadget_.unbind()) return false;
    // With no node known there is nothing to wait for, and the unbind alone counts as success.
    return node.empty() || waitForPathGone(node, kNodeTime);
}

void UsbGadget::openHidg() {
    // The function's "dev" file holds the major:minor of its /dev/hidgN.
    const std::string dev = readFirstLine(gadget_.functionDir() + "/dev");
    unsigned major = 0, minor = 0;
    // An empty or malformed line yields fewer than two numbers and ends here.
    if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) {
        error_ = "no hidg device number for " + gadget_.name();
        return;
    }
    std::error_code error;
    for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
        const std::string path = it->path().string();
        struct stat info {};
        if (path.rfind("/dev/hidg", 0) != 0 || ::stat(path.c_str(), &info) != 0) continue;
        // Matched by device number, not name: "236:1" picks the character device with major 236
        // and minor 1, whatever its N.
        if (S_ISCHR(info.st_mode) && ::major(info.st_rdev) == major && ::minor(info.st_rdev) == minor) {
            hidg_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (hidg_ < 0) error_ = "cannot open " + path + ": " + std::strerror(errno);
            return;
        }
    }
    error_ = "no /dev/hidg node for " + gadget_.name();
}

bool UsbGadget::sendInput(const Bytes& report) {
    if (hidg_ < 0) return false;
    // The write blocks until the host took the previous report; wait for room.
    pollfd fd{hidg_, POLLOUT, 0};
    // Zero means the 2 seconds ran out and a negative value is an error; both count as not sent.
    if (::poll(&fd, 1, 2000) <= 0) return false;
    return ::write(hidg_, report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

std::optional<Bytes> UsbGadget::readOutput(std::chrono::milliseconds timeout) {
    if (hidg_ < 0) return std::nullopt;
    pollfd fd{hidg_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes report(4096);
    const ssize_t n = ::read(hidg_, report.data(), report.size());
    if (n < 0) return std::nullopt;
    // Cut to what was read: 65 bytes leave a 65-byte report, and a zero-length read gives an empty
    // one, not nullopt.
    report.resize(static_cast<std::size_t>(n));
    return report;
}

UsbGadget::~UsbGadget() {
    // The gadget itself goes after this, with gadget_.
    if (hidg_ >= 0) ::close(hidg_);
}

}  // namespace tavim::kernel

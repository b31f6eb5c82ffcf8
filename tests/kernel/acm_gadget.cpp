/*
 * Makes a USB serial adapter out of configfs and finds the tty the host gives it. The constructor
 * takes the steps in order and stops at the first failure: build the gadget, open its own tty and
 * set it raw, bind it to the UDC, then poll sysfs for the host's node. After that send writes on
 * the device end, and unplug unbinds and waits for the host's node to go.
 */
#include "acm_gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "hidraw_nodes.h"

namespace tavim::kernel {
namespace fs = std::filesystem;
namespace {

constexpr auto kNodeTime = std::chrono::milliseconds(5000);

// The ttyACM whose USB device has this serial number, or "".
std::string findHostTty(const std::string& serial) {
    std::error_code error;
    for (fs::directory_iterator it("/sys/class/tty", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("ttyACM", 0) != 0) continue;
        // device is the USB interface; its parent the USB device.
        const fs::path interface = fs::canonical(it->path() / "device", error);
        if (error) continue;
        // The resolved link is an interface such as .../1-1/1-1:1.0, so its parent .../1-1 is the
        // folder that holds the serial file. Unresolved, the parent would be the tty's class
        // folder.
        if (readFirstLine((interface.parent_path() / "serial").string()) == serial) return "/dev/" + name;
    }
    return "";
}

}  // namespace

AcmGadget::AcmGadget(std::string name, std::string serial, std::string udc)
    : gadget_(std::move(name), "acm.usb0"), serial_(std::move(serial)), udc_(std::move(udc)) {
    if (!build()) return;
    // Opened before the bind, so the port is already raw when the host first sees the device.
    openDeviceSide();
    if (device_ < 0) return;
    if (!gadget_.bind(udc_, &error_)) return;
    waitForHostTty();
}

bool AcmGadget::build() {
    GadgetIds ids;
    ids.vendor = 0xF2A7;
    ids.product = 0x0051;
    ids.serial = serial_;
    ids.manufacturer = "Kernel Test Maker";
    ids.productName = "Kernel Test Serial Adapter";
    ids.configuration = "ACM";
    return gadget_.make(ids, [](const std::string&) { return true; }, &error_);
}

void AcmGadget::openDeviceSide() {
    const std::string path = "/dev/ttyGS" + readFirstLine(gadget_.functionDir() + "/port_num");
    device_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device_ < 0) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    // It starts cooked: it would echo the host's bytes and turn line ends
    // into CR LF.
    termios t{};
    ::tcgetattr(device_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(device_, TCSANOW, &t);
}

bool AcmGadget::waitForHostTty() {
    const auto deadline = std::chrono::steady_clock::now() + kNodeTime;
    while (std::chrono::steady_clock::now() < deadline) {
        hostTty_ = findHostTty(serial_);
        // sysfs can list the tty before /dev has a node this process may open, so both are
        // checked. Clearing hostTty_ otherwise keeps ok() false after a timeout.
        if (!hostTty_.empty() && ::access(hostTty_.c_str(), R_OK | W_OK) == 0) return true;
        hostTty_.clear();
        // sysfs tells no event here to wait for; the driver binds within a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "no ttyACM for gadget " + gadget_.name();
    return false;
}

bool AcmGadget::send(const std::string& bytes) {
    std::size_t done = 0;
    // The descriptor is non-blocking, so one write may take only part: if 4 of 10 bytes go, done
    // is 4 and the next write offers the other 6. Each wait for room has its own 2000 ms limit.
    while (done < bytes.size()) {
        const ssize_t n = ::write(device_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) return false;
        pollfd fd{device_, POLLOUT, 0};
        if (::poll(&fd, 1, 2000) <= 0) return false;
    }
    return true;
}

bool AcmGadget::unplug() {
    if (!gadget_.unbind()) return false;
    return hostTty_.empty() || waitForPathGone(hostTty_, kNodeTime);
}

AcmGadget::~AcmGadget() {
    // The gadget itself goes after this, with gadget_.
    if (device_ >= 0) ::close(device_);
}

}  // namespace tavim::kernel

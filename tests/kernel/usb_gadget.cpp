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
#include <fstream>

#include "hidraw_nodes.h"

namespace tavim::kernel {
namespace fs = std::filesystem;
namespace {

constexpr auto kNodeTime = std::chrono::milliseconds(5000);

bool writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

UsbGadget::UsbGadget(std::string name, GadgetProfile profile)
    : name_(std::move(name)), dir_("/sys/kernel/config/usb_gadget/" + name_), profile_(std::move(profile)) {
    if (!build()) return;
    if (!plug()) return;
    openHidg();
}

bool UsbGadget::build() {
    std::error_code error;
    if (!fs::create_directory(dir_, error)) {
        error_ = "cannot make " + dir_ + ": " + error.message();
        return false;
    }
    built_ = true;
    const std::string function = dir_ + "/functions/hid.usb0";
    const std::string config = dir_ + "/configs/c.1";
    fs::create_directories(dir_ + "/strings/0x409", error);
    fs::create_directories(function, error);
    fs::create_directories(config + "/strings/0x409", error);
    bool ok = writeFile(dir_ + "/idVendor", hex4(profile_.vendor)) && writeFile(dir_ + "/idProduct", hex4(profile_.product)) &&
              writeFile(dir_ + "/bcdDevice", hex4(profile_.bcdDevice)) && writeFile(dir_ + "/bcdUSB", "0x0200") &&
              writeFile(dir_ + "/strings/0x409/serialnumber", profile_.serial) &&
              writeFile(dir_ + "/strings/0x409/manufacturer", profile_.manufacturer) &&
              writeFile(dir_ + "/strings/0x409/product", profile_.product_name) &&
              writeFile(config + "/strings/0x409/configuration", "HID") && writeFile(config + "/MaxPower", "100") &&
              writeFile(function + "/protocol", "0") && writeFile(function + "/subclass", "0") &&
              writeFile(function + "/report_length", std::to_string(profile_.reportLength)) &&
              writeFile(function + "/report_desc", std::string(profile_.descriptor.begin(), profile_.descriptor.end()));
    if (ok) {
        fs::create_directory_symlink(function, config + "/hid.usb0", error);
        ok = !error;
    }
    if (!ok) error_ = "cannot set up gadget " + name_ + ": " + std::strerror(errno);
    return ok;
}

bool UsbGadget::plug() {
    if (!writeFile(dir_ + "/UDC", profile_.udc)) {
        error_ = "cannot bind " + name_ + " to " + profile_.udc + ": " + std::strerror(errno);
        return false;
    }
    return waitForNode();
}

bool UsbGadget::waitForNode() {
    node_.clear();
    if (auto node = waitForHidrawNode(profile_.vendor, profile_.product, profile_.serial, kNodeTime)) {
        node_ = *node;
        return true;
    }
    error_ = "no hidraw node for gadget " + name_;
    return false;
}

bool UsbGadget::unplug() {
    const std::string node = node_;
    if (!writeFile(dir_ + "/UDC", "\n")) return false;
    return node.empty() || waitForPathGone(node, kNodeTime);
}

void UsbGadget::openHidg() {
    // The function's "dev" file holds the major:minor of its /dev/hidgN.
    const std::string dev = readText(dir_ + "/functions/hid.usb0/dev");
    unsigned major = 0, minor = 0;
    if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) {
        error_ = "no hidg device number for " + name_;
        return;
    }
    std::error_code error;
    for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
        const std::string path = it->path().string();
        struct stat info {};
        if (path.rfind("/dev/hidg", 0) != 0 || ::stat(path.c_str(), &info) != 0) continue;
        if (S_ISCHR(info.st_mode) && ::major(info.st_rdev) == major && ::minor(info.st_rdev) == minor) {
            hidg_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (hidg_ < 0) error_ = "cannot open " + path + ": " + std::strerror(errno);
            return;
        }
    }
    error_ = "no /dev/hidg node for " + name_;
}

bool UsbGadget::sendInput(const Bytes& report) {
    if (hidg_ < 0) return false;
    // The write blocks until the host took the previous report; wait for room.
    pollfd fd{hidg_, POLLOUT, 0};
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
    report.resize(static_cast<std::size_t>(n));
    return report;
}

UsbGadget::~UsbGadget() {
    if (hidg_ >= 0) ::close(hidg_);
    if (!built_) return;
    writeFile(dir_ + "/UDC", "\n");
    const std::string config = dir_ + "/configs/c.1";
    ::unlink((config + "/hid.usb0").c_str());
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir((dir_ + "/functions/hid.usb0").c_str());
    ::rmdir((dir_ + "/strings/0x409").c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace tavim::kernel

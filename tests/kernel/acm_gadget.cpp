#include "acm_gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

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

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The ttyACM whose USB device has this serial number, or "".
std::string findHostTty(const std::string& serial) {
    std::error_code error;
    for (fs::directory_iterator it("/sys/class/tty", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("ttyACM", 0) != 0) continue;
        // device is the USB interface; its parent the USB device.
        const fs::path interface = fs::canonical(it->path() / "device", error);
        if (error) continue;
        if (readText((interface.parent_path() / "serial").string()) == serial) return "/dev/" + name;
    }
    return "";
}

}  // namespace

AcmGadget::AcmGadget(std::string name, std::string serial, std::string udc)
    : name_(std::move(name)), dir_("/sys/kernel/config/usb_gadget/" + name_), serial_(std::move(serial)),
      udc_(std::move(udc)) {
    if (!build()) return;
    openDeviceSide();
    if (device_ < 0) return;
    if (!writeFile(dir_ + "/UDC", udc_)) {
        error_ = "cannot bind " + name_ + " to " + udc_ + ": " + std::strerror(errno);
        return;
    }
    waitForHostTty();
}

bool AcmGadget::build() {
    std::error_code error;
    if (!fs::create_directory(dir_, error)) {
        error_ = "cannot make " + dir_ + ": " + error.message();
        return false;
    }
    built_ = true;
    const std::string function = dir_ + "/functions/acm.usb0";
    const std::string config = dir_ + "/configs/c.1";
    fs::create_directories(dir_ + "/strings/0x409", error);
    fs::create_directories(function, error);
    fs::create_directories(config + "/strings/0x409", error);
    bool ok = writeFile(dir_ + "/idVendor", "0xf2a7") && writeFile(dir_ + "/idProduct", "0x0051") &&
              writeFile(dir_ + "/bcdUSB", "0x0200") && writeFile(dir_ + "/strings/0x409/serialnumber", serial_) &&
              writeFile(dir_ + "/strings/0x409/manufacturer", "Kernel Test Maker") &&
              writeFile(dir_ + "/strings/0x409/product", "Kernel Test Serial Adapter") &&
              writeFile(config + "/strings/0x409/configuration", "ACM") && writeFile(config + "/MaxPower", "100");
    if (ok) {
        fs::create_directory_symlink(function, config + "/acm.usb0", error);
        ok = !error;
    }
    if (!ok) error_ = "cannot set up gadget " + name_ + ": " + std::strerror(errno);
    return ok;
}

void AcmGadget::openDeviceSide() {
    const std::string path = "/dev/ttyGS" + readText(dir_ + "/functions/acm.usb0/port_num");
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
        if (!hostTty_.empty() && ::access(hostTty_.c_str(), R_OK | W_OK) == 0) return true;
        hostTty_.clear();
        // sysfs tells no event here to wait for; the driver binds within a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "no ttyACM for gadget " + name_;
    return false;
}

bool AcmGadget::send(const std::string& bytes) {
    std::size_t done = 0;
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
    if (!writeFile(dir_ + "/UDC", "\n")) return false;
    return hostTty_.empty() || waitForPathGone(hostTty_, kNodeTime);
}

AcmGadget::~AcmGadget() {
    if (device_ >= 0) ::close(device_);
    if (!built_) return;
    writeFile(dir_ + "/UDC", "\n");
    const std::string config = dir_ + "/configs/c.1";
    ::unlink((config + "/acm.usb0").c_str());
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir((dir_ + "/functions/acm.usb0").c_str());
    ::rmdir((dir_ + "/strings/0x409").c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace tavim::kernel

#pragma once
// A sysfs tree of ttys in a temporary directory, for the serial listing.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tavim::test {

// A sysfs tree of ttys as the kernel lays it out: class/tty/<name> links to
// <device>/tty/<name>, whose "device" link leads back up to <device>; a USB
// device directory carries idVendor, idProduct and the strings it has.
class TtyTree {
public:
    TtyTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavim-tty-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) ? pattern : std::string();
        std::filesystem::create_directories(classDir());
    }
    ~TtyTree() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    TtyTree(const TtyTree&) = delete;
    TtyTree& operator=(const TtyTree&) = delete;

    std::filesystem::path classDir() const { return std::filesystem::path(root_) / "sys" / "class" / "tty"; }

    // A tty called name whose device is devices/<device>; a UART type when given.
    void addTty(const std::string& name, const std::string& device, std::optional<int> uartType = {}) {
        const std::filesystem::path tty = std::filesystem::path("devices") / device / "tty" / name;
        std::filesystem::create_directories(sys() / tty);
        std::ofstream(sys() / tty / "dev") << "188:0\n";
        if (uartType) std::ofstream(sys() / tty / "type") << *uartType << "\n";
        std::filesystem::create_directory_symlink("../../../" + std::filesystem::path(device).filename().string(),
                                                  sys() / tty / "device");
        std::filesystem::create_directory_symlink(std::filesystem::path("../..") / tty, classDir() / name);
    }

    // Takes the tty out of the class directory, as the kernel does when the port goes.
    void removeTty(const std::string& name) {
        std::error_code ignored;
        std::filesystem::remove(classDir() / name, ignored);
    }

    struct UsbDevice {
        std::string idVendor, idProduct;
        std::optional<std::string> serial{}, manufacturer{}, product{};
    };
    void addUsbDevice(const std::string& device, const UsbDevice& usb) {
        const std::filesystem::path dir = sys() / "devices" / device;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "idVendor") << usb.idVendor << "\n";
        std::ofstream(dir / "idProduct") << usb.idProduct << "\n";
        if (usb.serial) std::ofstream(dir / "serial") << *usb.serial << "\n";
        if (usb.manufacturer) std::ofstream(dir / "manufacturer") << *usb.manufacturer << "\n";
        if (usb.product) std::ofstream(dir / "product") << *usb.product << "\n";
    }

private:
    std::filesystem::path sys() const { return std::filesystem::path(root_) / "sys"; }
    std::string root_;
};

}  // namespace tavim::test

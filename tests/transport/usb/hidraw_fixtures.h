#pragma once
// Recorded forms of what Linux shows for a few kinds of HID device: the
// report descriptors they carry and the uevent text of their HID device in
// sysfs, and a builder that lays them out as a sysfs tree the way the kernel
// does (class/hidraw/hidrawN linking into devices/..., HID device below its
// USB interface, below its USB device).

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavim::test {

using Bytes = std::vector<uint8_t>;

// A boot-protocol keyboard: modifiers, reserved byte, six key codes in; five
// LEDs out; no report IDs.
inline const Bytes kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// A three-button mouse with X and Y; no report IDs.
inline const Bytes kBootMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06,
    0xC0, 0xC0};

// A vendor-defined device of the kind this library serves: input reports 1
// and 2 and feature report 5, 64 bytes each.
inline const Bytes kVendorTerminal = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x85, 0x01, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
    0x85, 0x02, 0x95, 0x40, 0x09, 0x02, 0x81, 0x02,
    0x85, 0x05, 0x95, 0x40, 0x09, 0x05, 0xB1, 0x02,
    0xC0};

// A keyboard with a consumer-control collection: report 1 (8 bytes) and
// report 2 (one 16-bit usage), each in its own collection.
inline const Bytes kKeyboardWithMediaKeys = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19, 0x00, 0x2A,
    0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0};

// A power-device style descriptor with several small feature reports of odd
// bit counts: report 1 is 12 bits, report 2 is 17 bits, report 3 one byte.
inline const Bytes kFeatureReportsOfOddSizes = {
    0x05, 0x84, 0x09, 0x04, 0xA1, 0x01,
    0x85, 0x01, 0x75, 0x0C, 0x95, 0x01, 0x09, 0x30, 0xB1, 0x02,
    0x85, 0x02, 0x75, 0x01, 0x95, 0x11, 0x09, 0x31, 0xB1, 0x02,
    0x85, 0x03, 0x75, 0x08, 0x95, 0x01, 0x09, 0x32, 0xB1, 0x02,
    0xC0};

struct SysfsNodeFixture {
    std::string name;           // "hidraw0"
    std::string uevent;         // the HID device's uevent text
    std::optional<Bytes> reportDescriptor{};
    std::string hidDeviceName;  // "0003:F2A7:004D.0001"
    // The USB device above the HID device; absent for Bluetooth and I2C.
    std::optional<std::string> usbBcdDevice{}, usbProduct{}, usbManufacturer{};
    bool usbParent = true;
};

inline std::string usbUevent(const char* ids, const char* name, const char* uniq) {
    return std::string("DRIVER=hid-generic\nHID_ID=") + ids + "\nHID_NAME=" + name +
           "\nHID_PHYS=usb-0000:00:14.0-2/input0\nHID_UNIQ=" + uniq + "\nMODALIAS=hid:b0003g0001v0000F2A7p0000004D\n";
}

// A temporary directory holding a sysfs tree and a /dev directory.
class SysfsTree {
public:
    SysfsTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavim-hidraw-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) ? pattern : std::string();
        std::filesystem::create_directories(sys() / "class" / "hidraw");
        std::filesystem::create_directories(dev());
    }
    ~SysfsTree() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    std::filesystem::path sys() const { return std::filesystem::path(root_) / "sys"; }
    std::filesystem::path dev() const { return std::filesystem::path(root_) / "dev"; }

    void add(const SysfsNodeFixture& node, int port) {
        namespace fs = std::filesystem;
        const std::string usbName = "1-" + std::to_string(port);
        const fs::path usbDevice = fs::path("devices/pci0000:00/0000:00:14.0/usb1") / usbName;
        const fs::path parent = node.usbParent ? usbDevice / (usbName + ":1.0")
                                               : fs::path("devices/virtual/misc/uhid");
        const fs::path hidDevice = parent / node.hidDeviceName;
        const fs::path hidraw = hidDevice / "hidraw" / node.name;
        fs::create_directories(sys() / hidraw);
        write(sys() / hidDevice / "uevent", node.uevent);
        if (node.reportDescriptor) {
            write(sys() / hidDevice / "report_descriptor",
                  std::string(node.reportDescriptor->begin(), node.reportDescriptor->end()));
        }
        if (node.usbParent) {
            write(sys() / usbDevice / "idVendor", "f2a7\n");
            if (node.usbBcdDevice) write(sys() / usbDevice / "bcdDevice", *node.usbBcdDevice + "\n");
            if (node.usbProduct) write(sys() / usbDevice / "product", *node.usbProduct + "\n");
            if (node.usbManufacturer) write(sys() / usbDevice / "manufacturer", *node.usbManufacturer + "\n");
        }
        // As in sysfs: class/hidraw/hidrawN -> the node; the node's "device" -> the HID device.
        fs::create_directory_symlink(fs::path("../..") / hidraw, sys() / "class" / "hidraw" / node.name);
        fs::create_directory_symlink("../../../" + node.hidDeviceName, sys() / hidraw / "device");
    }

private:
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string root_;
};

}  // namespace tavim::test

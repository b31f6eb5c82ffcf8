#pragma once
// The Linux HID service on hidraw nodes. What a node is comes from sysfs: the
// HID device's uevent (HID_ID, HID_NAME, HID_UNIQ), its report_descriptor, and
// the USB device above it where there is one (bcdDevice, product,
// manufacturer). Both roots are parameters so tests can use recorded trees.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace tavim::platform {

// The HID_* lines of a HID device's uevent.
struct HidUevent {
    uint16_t bus = 0;  // 0x0003 USB, 0x0005 Bluetooth, 0x0018 I2C ...
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string name;                  // HID_NAME
    std::optional<std::string> uniq;   // HID_UNIQ, absent when empty
};

// Absent when the text has no well-formed HID_ID line.
std::optional<HidUevent> parseHidUevent(const std::string& text);

// Everything sysfs tells about one hidraw node.
struct HidrawNode {
    std::string name;  // "hidraw3"
    std::string path;  // devRoot + "/hidraw3"
    HidAttributes attributes;
    std::optional<std::string> serialNumber;
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
    std::optional<std::vector<uint8_t>> reportDescriptor;
};

class HidrawSysfs {
public:
    HidrawSysfs(std::string sysfsRoot, std::string devRoot);

    // Every hidraw node with a readable HID uevent, in node-number order.
    std::vector<HidrawNode> listNodes() const;
    // The node called name ("hidraw3"); absent when sysfs does not know it.
    std::optional<HidrawNode> describe(const std::string& name) const;

    const std::string& devRoot() const { return devRoot_; }

private:
    std::string sysfsRoot_;
    std::string devRoot_;
};

// True when the open node fd is a HID device: the kernel answers the hidraw
// info request (HIDIOCGRAWINFO) for a hidraw node and for nothing else.
bool answersHidrawInfo(int fd);

// What a hidraw service takes for a HID device once the node is open. The
// tests of the read path stand a pseudo-terminal in for a node and accept it.
using HidNodeCheck = bool (*)(int fd);

// A HID service over the hidraw nodes that sysfsRoot ("/sys") lists, opened
// under devRoot ("/dev"). A path whose node fails isHidNode is not opened.
std::unique_ptr<HidService> makeHidrawService(std::string sysfsRoot, std::string devRoot,
                                              HidNodeCheck isHidNode = answersHidrawInfo);

}  // namespace tavim::platform

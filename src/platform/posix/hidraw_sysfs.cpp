/*
 * Builds HidrawNode records from the sysfs tree. listNodes gathers the names under class/hidraw,
 * sorts them and hands each to describe, which reads the uevent through parseHidUevent and then
 * adds the report descriptor and the device's strings. Only the uevent is required; the other
 * parts may stay absent. Nothing is cached, so each call reads the tree afresh, and devRoot only
 * serves to build the node's path.
 */
#include "platform/posix/hidraw.h"
#include "platform/posix/sysfs_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace tavim::platform {
namespace fs = std::filesystem;
namespace {

constexpr uint16_t kBusUsb = 0x0003;

// "hidraw12" -> 12, for listing nodes in number order.
long nodeNumber(const std::string& name) {
    // The name must begin with "hidraw", which listNodes checks, or the offset could pass its end.
    // Without digits the result is 0.
    return std::strtol(name.c_str() + std::string("hidraw").size(), nullptr, 10);
}

}  // namespace

// Lines without "=" and unknown keys are skipped, but a malformed HID_ID rejects the whole text.
std::optional<HidUevent> parseHidUevent(const std::string& text) {
    HidUevent event;
    bool haveId = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "HID_ID") {
            // bus:vendor:product in hex, "0003:0000F2A7:0000004D".
            const std::size_t first = value.find(':');
            // A missing first colon makes second npos too, so one test covers both. In the example
            // above, first is 4 and second 13, which leaves 8 characters for the vendor.
            const std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
            if (second == std::string::npos) return std::nullopt;
            auto bus = parseSysfsHex(value.substr(0, first), 0xFFFF);
            auto vendor = parseSysfsHex(value.substr(first + 1, second - first - 1), 0xFFFF);
            auto product = parseSysfsHex(value.substr(second + 1), 0xFFFF);
            if (!bus || !vendor || !product) return std::nullopt;
            event.bus = static_cast<uint16_t>(*bus);
            event.vendorId = static_cast<uint16_t>(*vendor);
            event.productId = static_cast<uint16_t>(*product);
            haveId = true;
        } else if (key == "HID_NAME") {
            event.name = value;
        } else if (key == "HID_UNIQ") {
            if (value.empty()) event.uniq.reset();
            else event.uniq = value;
        }
    }
    if (!haveId) return std::nullopt;
    return event;
}

HidrawSysfs::HidrawSysfs(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

std::optional<HidrawNode> HidrawSysfs::describe(const std::string& name) const {
    // The name becomes one path component, so anything that would lead out of class/hidraw is
    // refused. An empty name can come from a path that ends in a slash.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    const fs::path hidDevice = fs::path(sysfsRoot_) / "class" / "hidraw" / name / "device";
    std::optional<std::string> ueventText = readSysfsFile(hidDevice / "uevent");
    if (!ueventText) return std::nullopt;
    std::optional<HidUevent> event = parseHidUevent(*ueventText);
    if (!event) return std::nullopt;

    HidrawNode node;
    node.name = name;
    node.path = devRoot_ + "/" + name;
    node.attributes.vendorId = event->vendorId;
    node.attributes.productId = event->productId;
    node.serialNumber = event->uniq;
    if (std::optional<std::string> descriptor = readSysfsFile(hidDevice / "report_descriptor")) {
        node.reportDescriptor = std::vector<uint8_t>(descriptor->begin(), descriptor->end());
    }

    // A USB HID device sits on a USB interface, which sits on the USB device
    // that carries the release number and the product and maker strings.
    std::error_code error;
    // parent_path only cuts text, so links must be resolved before climbing: from the HID device,
    // one step up is the interface and two the USB device.
    const fs::path real = fs::canonical(hidDevice, error);
    const fs::path usbDevice = real.parent_path().parent_path();
    // A node can report the USB bus with no USB device above it; without idVendor there, HID_NAME
    // supplies the product instead.
    if (event->bus == kBusUsb && !error && fs::exists(usbDevice / "idVendor", error)) {
        if (auto bcd = readSysfsAttribute(usbDevice / "bcdDevice")) {
            if (auto version = parseSysfsHex(*bcd, 0xFFFF)) node.attributes.version = static_cast<uint16_t>(*version);
        }
        node.product = readSysfsAttribute(usbDevice / "product");
        node.manufacturer = readSysfsAttribute(usbDevice / "manufacturer");
    } else if (!event->name.empty()) {
        // Bluetooth and I2C devices: HID_NAME is the device's own name.
        node.product = event->name;
    }
    return node;
}

std::vector<HidrawNode> HidrawSysfs::listNodes() const {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code in place of exceptions, a missing directory gives an empty list, and a
    // failure midway keeps the names found so far.
    for (fs::directory_iterator it(fs::path(sysfsRoot_) / "class" / "hidraw", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("hidraw", 0) == 0) names.push_back(name);
    }
    // By number hidraw2 comes before hidraw10, which plain text order would reverse; text only
    // settles equal numbers.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const long na = nodeNumber(a), nb = nodeNumber(b);
        return na != nb ? na < nb : a < b;
    });
    std::vector<HidrawNode> nodes;
    for (const std::string& name : names) {
        // A node that disappears between the listing and this read is left out, and the others are
        // still returned.
        if (std::optional<HidrawNode> node = describe(name)) nodes.push_back(std::move(*node));
    }
    return nodes;
}

}  // namespace tavim::platform

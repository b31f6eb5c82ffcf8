#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/posix/sysfs_text.h"
#include "platform/serial_port.h"

namespace tavim::platform {
namespace {

namespace fs = std::filesystem;

// "ttyS2" before "ttyS10": digit runs compare by value.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            const auto sa = na.find_first_not_of('0'), sb = nb.find_first_not_of('0');
            const std::string va = sa == std::string::npos ? "" : na.substr(sa);
            const std::string vb = sb == std::string::npos ? "" : nb.substr(sb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// A tty is a real port when something backs it: virtual terminals, the
// console, ptmx and the like have no "device" link. Ports of the serial core
// also say what UART they drive in "type"; 0 means none was found, which is
// what the kernel's ttyS0..ttyS31 placeholders show on most machines.
bool isRealPort(const fs::path& entry) {
    std::error_code ec;
    const auto device = fs::symlink_status(entry / "device", ec);
    if (ec || !fs::exists(device)) return false;
    std::ifstream type(entry / "type");
    if (type) {
        long value = -1;
        if (type >> value && value == 0) return false;
    }
    return true;
}

// The USB device a port sits on is the nearest directory above the port's
// device that carries idVendor and idProduct: one level up for a CDC ACM
// interface (ttyACM), two for a USB-serial converter's port (ttyUSB), more
// behind a hub's nesting. The walk stops at the top of the device tree, so
// a ttyS on the platform bus or a PCI card finds none.
void readUsbAdapter(const fs::path& entry, SerialPortInfo& port) {
    constexpr int kMostLevels = 8;
    std::error_code ec;
    fs::path dir = fs::canonical(entry / "device", ec);
    if (ec) return;
    for (int level = 0; level < kMostLevels && dir.has_relative_path() && dir.filename() != "devices";
         ++level, dir = dir.parent_path()) {
        const std::optional<std::string> vendor = readSysfsAttribute(dir / "idVendor");
        const std::optional<std::string> product = readSysfsAttribute(dir / "idProduct");
        if (!vendor || !product) continue;
        const std::optional<uint32_t> vendorId = parseSysfsHex(*vendor, 0xFFFF);
        const std::optional<uint32_t> productId = parseSysfsHex(*product, 0xFFFF);
        if (!vendorId || !productId) return;
        port.vendorId = static_cast<uint16_t>(*vendorId);
        port.productId = static_cast<uint16_t>(*productId);
        port.serialNumber = readSysfsAttribute(dir / "serial").value_or("");
        port.manufacturer = readSysfsAttribute(dir / "manufacturer").value_or("");
        port.product = readSysfsAttribute(dir / "product").value_or("");
        return;
    }
}

}  // namespace

std::vector<SerialPortInfo> listSerialPorts(const std::string& ttyClassRoot) {
    std::vector<std::string> names;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(ttyClassRoot, ec), end; !ec && it != end; it.increment(ec)) {
            if (isRealPort(it->path())) names.push_back(it->path().filename().string());
        }
    } catch (...) {
        // A tree that changes while it is read (a device unplugged) ends the listing early.
    }
    std::sort(names.begin(), names.end(), naturalLess);
    std::vector<SerialPortInfo> ports;
    ports.reserve(names.size());
    for (const std::string& name : names) {
        SerialPortInfo port;
        // sysfs writes the "/" of a node in a subdirectory of /dev as "!".
        std::string node = name;
        std::replace(node.begin(), node.end(), '!', '/');
        port.path = "/dev/" + node;
        port.port = port.path;
        readUsbAdapter(fs::path(ttyClassRoot) / name, port);
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace tavim::platform

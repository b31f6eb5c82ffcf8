#include "transport/serial/serial_listing.h"

#include <mutex>

#include "platform/serial_port.h"
#include "transport/attached_devices.h"

namespace tavim {
namespace {

std::mutex rootLock;
std::string& root() {
    static std::string value = "/sys/class/tty";
    return value;
}

}  // namespace

void setSerialListingRoot(std::string ttyClassRoot) {
    std::lock_guard<std::mutex> guard(rootLock);
    root() = std::move(ttyClassRoot);
}

std::string serialListingRoot() {
    std::lock_guard<std::mutex> guard(rootLock);
    return root();
}

int enumerateSerialPortsIn(const std::string& ttyClassRoot, DeviceVisitor visit) {
    int count = 0;
    try {
        for (const platform::SerialPortInfo& port : platform::listSerialPorts(ttyClassRoot)) {
            // The entry holds what the address field can keep.
            const std::string address = ("Serial://PORT=" + port.port).substr(0, 255);
            DeviceInfoRecord info;
            info.structSize = 32;
            info.serialNumber = port.port.c_str();
            info.scheme = "COM://";
            info.productId = port.port.c_str();
            ++count;
            if (visit(address.c_str(), &info)) break;
        }
    } catch (...) {
        // Out of memory: the listing ends with the ports filed so far.
    }
    return count;
}

std::vector<AttachedDevice> attachedSerialPorts() {
    std::vector<AttachedDevice> devices;
    for (platform::SerialPortInfo& port : platform::listSerialPorts(serialListingRoot())) {
        AttachedDevice device;
        // Kept whole: cut to the flat list's 255 characters it would name
        // another port.
        device.address = "Serial://PORT=" + port.port;
        device.path = std::move(port.path);
        device.serialNumber = std::move(port.serialNumber);
        device.manufacturer = std::move(port.manufacturer);
        device.product = std::move(port.product);
        device.vendorId = port.vendorId;
        device.productId = port.productId;
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace tavim

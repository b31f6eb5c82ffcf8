#include "transport/serial/serial_listing.h"

#include <mutex>

#include "api/device_list.h"
#include "platform/serial_port.h"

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

int enumerateSerialPortsIn(const std::string& ttyClassRoot) {
    int count = 0;
    try {
        for (const std::string& path : platform::listSerialPorts(ttyClassRoot)) {
            // The entry holds what the address field can keep.
            const std::string address = ("Serial://PORT=" + path).substr(0, 255);
            DeviceInfoRecord info;
            info.structSize = 32;
            info.serialNumber = path.c_str();
            info.scheme = "COM://";
            info.productId = path.c_str();
            addDeviceListEntry(address.c_str(), &info);
            ++count;
        }
    } catch (...) {
        // Out of memory: the listing ends with the ports filed so far.
    }
    return count;
}

}  // namespace tavim

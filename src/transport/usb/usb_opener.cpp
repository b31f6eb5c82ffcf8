// The USB opener: resolves an address to one device and opens it.
#include <memory>
#include <string>

#include "transport/transports.h"
#include "transport/usb/usb_address.h"
#include "transport/usb/usb_connection.h"
#include "transport/usb/usb_devices.h"

namespace tavim {
namespace {

constexpr std::size_t kSchemeLength = 6;  // "USB://"

// The address of the device the parsed address names; empty when none does.
std::string pickDevice(const usb::UsbAddress& parsed) {
    std::string picked;
    switch (parsed.kind) {
    case usb::UsbAddressKind::firstDevice:
        usb::forEachUsbDevice([&](const char* address, const DeviceInfoRecord&) {
            picked = address;
            return true;
        });
        break;
    case usb::UsbAddressKind::deviceIndex: {
        unsigned remaining = parsed.index;
        usb::forEachUsbDevice([&](const char* address, const DeviceInfoRecord&) {
            if (remaining > 0) {
                --remaining;
                return false;
            }
            picked = address;
            return true;
        });
        break;
    }
    case usb::UsbAddressKind::serialNumber:
        usb::forEachUsbDevice([&](const char* address, const DeviceInfoRecord& info) {
            if (std::string(address).size() <= kSchemeLength || info.structSize == 0 || info.serialNumber == nullptr) {
                return false;
            }
            if (!usb::equalsIgnoringAsciiCase(info.serialNumber, parsed.remainder)) return false;
            picked = address;
            return true;
        });
        break;
    default: break;
    }
    return picked;
}

}  // namespace

iConnection* createUsbConnection(const char* address, OpenFailure* failure) {
    (void)failure;
    const usb::UsbAddress parsed = usb::parseUsbAddress(address);
    if (parsed.kind == usb::UsbAddressKind::notUsb) return nullptr;

    std::string picked;
    std::string path;
    if (parsed.kind == usb::UsbAddressKind::devicePath) {
        path = parsed.remainder;
    } else {
        picked = pickDevice(parsed);
        if (picked.empty()) return nullptr;
        path = picked.substr(kSchemeLength);
    }

    auto connection = std::make_unique<USBConnection>();
    connection->setAddress(address);
    if (!connection->openDevicePath(path.c_str())) return nullptr;
    // A device found by listing keeps the address that names it for good,
    // not the index or serial number it was asked for by.
    if (!picked.empty()) connection->setAddress(picked.c_str());
    return connection.release();
}

}  // namespace tavim

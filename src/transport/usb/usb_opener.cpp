// The USB opener: resolves an address to one device and opens it.

#include <cstring>
#include <memory>
#include <string>

#include "transport/transports.h"
#include "transport/usb/usb_address.h"
#include "transport/usb/usb_connection.h"
#include "transport/usb/usb_devices.h"

namespace tavim {
namespace {

constexpr std::size_t kSchemeLength = 6;  // "USB://"
constexpr std::size_t kLongestAddress = 255;  // what a connection's address field holds

// The address of the device the parsed address names; empty when none does,
// with attached set to the number of devices the walk saw.
std::string pickDevice(const usb::UsbAddress& parsed, int& attached) {
    std::string picked;
    attached = 0;
    switch (parsed.kind) {
    case usb::UsbAddressKind::firstDevice:
        attached = usb::forEachUsbDevice([&](const char* address, const DeviceInfoRecord&) {
            picked = address;
            return true;
        });
        break;
    case usb::UsbAddressKind::deviceIndex: {
        unsigned remaining = parsed.index;
        attached = usb::forEachUsbDevice([&](const char* address, const DeviceInfoRecord&) {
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
        attached = usb::forEachUsbDevice([&](const char* address, const DeviceInfoRecord& info) {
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

// Why the parsed address picked no device.
std::string nothingPicked(const usb::UsbAddress& parsed, int attached) {
    if (attached == 0) return "no supported USB device is attached";
    if (parsed.kind == usb::UsbAddressKind::serialNumber) return "no USB device with serial number " + parsed.remainder;
    if (parsed.kind == usb::UsbAddressKind::deviceIndex) {
        return attached == 1 ? "there is only 1 device" : "there are only " + std::to_string(attached) + " devices";
    }
    return "no supported USB device is attached";
}

}  // namespace

iConnection* createUsbConnection(const char* address, const OpenOptions& options, OpenFailure* failure) {
    const usb::UsbAddress parsed = usb::parseUsbAddress(address);
    if (parsed.kind == usb::UsbAddressKind::notUsb) {
        // The one "USB://" address refused by its form is one too long to keep.
        if (address != nullptr && std::strlen(address) > kLongestAddress &&
            usb::equalsIgnoringAsciiCase(std::string(address, kSchemeLength), "USB://")) {
            noteFailure(failure, platform::Fault::argument,
                        std::string(address) + ": longer than " + std::to_string(kLongestAddress) + " characters");
        }
        return nullptr;
    }

    // Leniently "USB://1x" is device 1; strictly an index is digits only.
    if (options.strictAddresses && parsed.kind == usb::UsbAddressKind::deviceIndex &&
        parsed.remainder.find_first_not_of("0123456789") != std::string::npos) {
        noteFailure(failure, platform::Fault::argument,
                    std::string(address) + ": device index \"" + parsed.remainder + "\" is not a number");
        return nullptr;
    }

    std::string picked;
    std::string path;
    if (parsed.kind == usb::UsbAddressKind::devicePath) {
        path = parsed.remainder;
    } else {
        int attached = 0;
        picked = pickDevice(parsed, attached);
        if (picked.empty()) {
            noteFailure(failure, platform::Fault::notFound, std::string(address) + ": " + nothingPicked(parsed, attached));
            return nullptr;
        }
        path = picked.substr(kSchemeLength);
    }

    auto connection = std::make_unique<USBConnection>();
    connection->setAddress(address);
    connection->setLinkEnd(options.linkEnd);
    connection->setCallbacks(options.callbacks);
    OpenFailure why;
    if (!connection->openDevicePath(path.c_str(), &why)) {
        noteFailure(failure, why.fault, std::string(address) + ": " + why.text);
        return nullptr;
    }
    // A device found by listing keeps the address that names it for good,
    // not the index or serial number it was asked for by.
    if (!picked.empty()) connection->setAddress(picked.c_str());
    return connection.release();
}

}  // namespace tavim

/*
 * Records what a USB device opened by position is, and later looks for it in a fresh listing.
 * identityByPosition matches the picked address to get serial number and ids; findUsbDevice
 * compares those to get the address the device has now.
 */
#include "devices/usb_identity.h"

#include <cstdio>

#include "transport/attached_devices.h"
#include "transport/usb/usb_address.h"

namespace tavim {
namespace {

// Two units of one model without serial numbers compare equal, so findUsbDevice then returns
// whichever is listed first.
bool sameDevice(const AttachedDevice& device, const UsbIdentity& identity) {
    return device.serialNumber == identity.serialNumber && device.vendorId == identity.vendorId &&
           device.productId == identity.productId;
}

std::string describe(const UsbIdentity& identity) {
    // 16-bit ids take at most four hex digits each, so the text needs 26 bytes with its
    // terminator.
    char ids[40];
    std::snprintf(ids, sizeof ids, "vendor %04X, product %04X", static_cast<unsigned>(identity.vendorId),
                  static_cast<unsigned>(identity.productId));
    if (identity.serialNumber.empty()) return std::string("without a serial number, ") + ids;
    return "with serial number " + identity.serialNumber + ", " + ids;
}

}  // namespace

std::optional<UsbIdentity> identityByPosition(const std::string& given, const std::string& picked) {
    const usb::UsbAddressKind kind = usb::parseUsbAddress(given.c_str()).kind;
    // Other kinds of address return here, before the devices are listed.
    if (kind != usb::UsbAddressKind::deviceIndex && kind != usb::UsbAddressKind::firstDevice) return std::nullopt;
    try {
        for (const AttachedDevice& device : attachedUsbDevices()) {
            if (device.address == picked) return UsbIdentity{device.serialNumber, device.vendorId, device.productId};
        }
    } catch (...) {
        // Out of memory: the address is opened as given.
    }
    return std::nullopt;
}

std::string findUsbDevice(const UsbIdentity& identity, std::string& why) {
    try {
        for (const AttachedDevice& device : attachedUsbDevices()) {
            if (sameDevice(device, identity)) return device.address;
        }
        why = "no USB device " + describe(identity) + " is attached";
    } catch (...) {
        why = "out of memory while listing the USB devices";
    }
    // Both ways here have set why; a match leaves it untouched.
    return "";
}

}  // namespace tavim

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/debug_output.h"

#include "transport/transports.h"
#include "transport/usb/device_text.h"
#include "transport/usb/hid_service_choice.h"
#include "transport/usb/usb_devices.h"

namespace tavim {

bool isSupportedUsbDevice(uint16_t vendorId, uint16_t productId) {
    for (const UsbDeviceId& id : supportedUsbDevices) {
        if (id.vendorId == vendorId && id.productId == productId) return true;
    }
    return false;
}

namespace usb {
namespace {

// The one filtered walk behind both listings: accepted IDs, a path that fits
// an address, and an open that succeeds now. Calls visit with each such
// interface until it returns true; returns how many it visited.
template <typename Visit>
int forEachAcceptedInterface(const Visit& visit) {
    int count = 0;
    for (const platform::HidInterface& hid : hidService().listInterfaces()) {
        if (!isSupportedUsbDevice(hid.attributes.vendorId, hid.attributes.productId)) continue;
        if (hid.path.empty() || hid.path.size() > kLongestDevicePath) continue;
        // Only a device that opens is offered: one the user may not open
        // (common right after it appears) would otherwise be picked by
        // "USB://" or an index ahead of one that opens.
        if (const std::optional<platform::Failure> failure = hidService().openFailure(hid.path)) {
            platform::debugOutput(("usb: " + hid.path + " left out of the listing: " + failure->message).c_str());
            continue;
        }
        ++count;
        if (visit(hid)) break;
    }
    return count;
}

}  // namespace

int forEachUsbDevice(const UsbVisit& visit) {
    return forEachAcceptedInterface([&visit](const platform::HidInterface& hid) {
        const std::string address = "USB://" + hid.path;
        char serial[260] = {};
        char productId[8] = {};
        std::snprintf(productId, sizeof productId, "%04X", static_cast<unsigned>(hid.attributes.productId));
        if (hid.serialNumber) copyDeviceText(serial, sizeof serial, *hid.serialNumber);
        DeviceInfoRecord record;
        record.structSize = 32;
        record.serialNumber = hid.serialNumber ? serial : nullptr;
        record.scheme = "USB://";
        record.productId = productId;
        return visit(address.c_str(), record);
    });
}

}  // namespace usb

std::vector<AttachedDevice> attachedUsbDevices() {
    std::vector<AttachedDevice> devices;
    usb::forEachAcceptedInterface([&devices](const platform::HidInterface& hid) {
        AttachedDevice device;
        device.address = "USB://" + hid.path;
        device.path = hid.path;
        device.serialNumber = hid.serialNumber.value_or("");
        device.manufacturer = hid.manufacturer.value_or("");
        device.product = hid.product.value_or("");
        device.vendorId = hid.attributes.vendorId;
        device.productId = hid.attributes.productId;
        devices.push_back(std::move(device));
        return false;
    });
    return devices;
}

int enumerateUsbDevices(DeviceVisitor visit) {
    if (visit == nullptr) return 0;
    return usb::forEachUsbDevice([visit](const char* address, const DeviceInfoRecord& info) {
        return visit(address, &info);
    });
}

}  // namespace tavim

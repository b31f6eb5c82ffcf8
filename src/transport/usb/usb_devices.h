#pragma once
// The USB devices this library serves, and the walk over those present.

#include <cstdint>
#include <functional>

#include "transport/attached_devices.h"

namespace tavim {

struct UsbDeviceId {
    uint16_t vendorId;
    uint16_t productId;
};

// A HID interface is accepted when its vendor and product ID match a row.
inline constexpr UsbDeviceId supportedUsbDevices[] = {
    {0xF2A7, 0x004D},
};

bool isSupportedUsbDevice(uint16_t vendorId, uint16_t productId);

namespace usb {

// Longest device path that fits a 256-byte address after "USB://".
inline constexpr std::size_t kLongestDevicePath = 249;

using UsbVisit = std::function<bool(const char* address, const DeviceInfoRecord& info)>;

// Calls visit once per present, accepted device that opens, with its address
// ("USB://" + path) and record, in the platform's order, until visit returns
// true. Returns the number of devices visited. The texts are valid only
// during the call. Devices whose path does not fit an address are skipped,
// and so are those that do not open (named with the reason on the debug
// output).
int forEachUsbDevice(const UsbVisit& visit);

}  // namespace usb
}  // namespace tavim

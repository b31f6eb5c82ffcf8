#pragma once
// A USB device picked by its position ("USB://", "USB://n") is found again
// after a replug by what it is, not where it sits: after a replug the
// position may name another device.

#include <cstdint>
#include <optional>
#include <string>

namespace tavim {

// "" for a device without a serial number.
struct UsbIdentity {
    std::string serialNumber;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// The identity of the device an open of given picked (picked: the address
// the open kept), when given names a device by its position and the listing
// still shows that device; nullopt otherwise (the address is opened as given).
std::optional<UsbIdentity> identityByPosition(const std::string& given, const std::string& picked);

// The address of the first attached device with that identity; "" when none
// is attached, with the reason in why.
std::string findUsbDevice(const UsbIdentity& identity, std::string& why);

}  // namespace tavim

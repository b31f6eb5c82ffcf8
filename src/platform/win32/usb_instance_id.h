#pragma once
// Device instance IDs of USB devices, as the Windows configuration manager
// names them: "USB\VID_0403&PID_6001\A50285BI".

#include <cstdint>
#include <optional>
#include <string>

namespace tavim::platform {

struct UsbInstanceId {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serialNumber;  // "" when Windows made the instance part up
};

// The IDs and serial number of a USB device's own instance ID. Absent for
// any other ID: another bus ("FTDIBUS\...", "ACPI\PNP0501\1"), one interface
// of a composite device ("USB\VID_2341&PID_0043&MI_00\..."), whose parent
// is the device. The instance part is the device's serial number when the
// device has one; otherwise Windows makes one up from its place on the bus,
// with '&' in it ("5&2C7E2F1B&0&3"), and the serial number is "".
std::optional<UsbInstanceId> parseUsbInstanceId(const std::string& id);

}  // namespace tavim::platform

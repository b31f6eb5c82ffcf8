#pragma once
// What the transports' listings tell about the attached devices: the record
// the flat device list is filed from, and the fuller description the handle
// interface lists.

#include <cstdint>
#include <string>
#include <vector>

namespace tavim {

// What an enumeration hands over for each device it finds, for the flat
// device list.
struct DeviceInfoRecord {
    uint32_t structSize = sizeof(DeviceInfoRecord);  // 32 on a 64-bit build
    const char* serialNumber = nullptr;
    const char* scheme = nullptr;     // "USB://" or "COM://"; not read here
    const char* productId = nullptr;
};

using DeviceVisitor = bool (*)(const char* address, const DeviceInfoRecord* info);

// One attached device with all the platform tells about it; "" and 0 where
// it tells nothing.
struct AttachedDevice {
    std::string address;  // opens this device
    std::string path;     // the system's device path
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// The accepted USB devices that open now, as the flat listing finds them and
// in its order (so entry n is the device "USB://n" opens). USB: the HID
// device's own IDs and strings.
std::vector<AttachedDevice> attachedUsbDevices();

// The serial ports, in the flat listing's order, where the listing root (see
// serial_listing.h) points. Serial: the IDs and strings of the USB device
// the port sits on, where it sits on one.
std::vector<AttachedDevice> attachedSerialPorts();

}  // namespace tavim

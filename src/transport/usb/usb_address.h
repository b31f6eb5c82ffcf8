#pragma once
// Reading a USB address: "USB://" (any letter case) and a remainder that
// names a device path, a device index, a serial number or nothing.

#include <string>

namespace tavim::usb {

enum class UsbAddressKind {
    notUsb,        // not a USB address (or too long for a connection's address)
    devicePath,    // remainder begins with neither a letter nor a digit: opened as it stands
    deviceIndex,   // one or two characters beginning with a digit: the value of the leading digits
    serialNumber,  // any other non-empty remainder
    firstDevice    // empty remainder
};

struct UsbAddress {
    UsbAddressKind kind = UsbAddressKind::notUsb;
    std::string remainder;  // the text after "USB://"
    unsigned index = 0;     // deviceIndex only
};

UsbAddress parseUsbAddress(const char* address);

// ASCII letters compared without regard to case; no other byte is a letter.
bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b);

}  // namespace tavim::usb

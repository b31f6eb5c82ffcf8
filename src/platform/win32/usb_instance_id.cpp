/*
 * Reads the vendor, product and serial number by fixed character positions: the two literal parts
 * must match first, then the hex digits after each are read, and what follows the second backslash
 * is the instance part.
 */
#include "platform/win32/usb_instance_id.h"

#include <cctype>

namespace tavim::platform {
namespace {

// Only text is folded to upper case, so prefix must be given in upper case; a text that ends
// inside the prefix does not match.
bool startsWithNoCase(const std::string& text, std::size_t at, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        if (at + i >= text.size()) return false;
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

// Four hex digits at text[at].
std::optional<uint16_t> hex4(const std::string& text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int c = std::toupper(static_cast<unsigned char>(text[i]));
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') value = value * 16 + static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<UsbInstanceId> parseUsbInstanceId(const std::string& id) {
    // USB\VID_xxxx&PID_xxxx\instance: 4 + 8 + 1 + 8 characters, then "\".
    if (!startsWithNoCase(id, 0, "USB\\VID_") || !startsWithNoCase(id, 12, "&PID_")) return std::nullopt;
    const std::optional<uint16_t> vendor = hex4(id, 8);
    const std::optional<uint16_t> product = hex4(id, 17);
    // In "USB\VID_0403&PID_6001\A50285BI" index 21 is the second backslash; an interface's ID has
    // the '&' of "&MI_00" there and is refused.
    if (!vendor || !product || id.size() < 22 || id[21] != '\\') return std::nullopt;
    UsbInstanceId parsed;
    parsed.vendorId = *vendor;
    parsed.productId = *product;
    // The size is at least 22 here, so substr cannot throw; an ID that ends at the backslash gives
    // an empty serial number.
    const std::string instance = id.substr(22);
    if (instance.find('&') == std::string::npos && instance.find('\\') == std::string::npos)
        parsed.serialNumber = instance;
    return parsed;
}

}  // namespace tavim::platform

/*
 * Sorts a USB address into a kind by the length and first character of what follows the scheme,
 * without asking whether such a device exists. Refused text comes back as the default result:
 * notUsb with an empty remainder. Case folding works on ASCII ranges by hand, so the C locale has
 * no effect on it.
 */
#include "transport/usb/usb_address.h"

#include <cstring>

namespace tavim::usb {
namespace {

constexpr char kScheme[] = "USB://";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
// The longest text a connection's 256-byte address field holds.
constexpr std::size_t kLongestAddress = 255;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    }
    return true;
}

UsbAddress parseUsbAddress(const char* address) {
    UsbAddress parsed;
    if (address == nullptr) return parsed;
    const std::size_t length = std::strlen(address);
    // Refused rather than cut: a cut address could name another device.
    if (length < kSchemeLength || length > kLongestAddress) return parsed;
    if (!equalsIgnoringAsciiCase(std::string(address, kSchemeLength), kScheme)) return parsed;

    parsed.remainder.assign(address + kSchemeLength);
    const std::string& r = parsed.remainder;
    if (r.empty()) {
        parsed.kind = UsbAddressKind::firstDevice;
    } else if (!isAsciiLetter(r[0]) && !isAsciiDigit(r[0])) {
        // A byte outside ASCII also lands here, since neither test accepts it.
        parsed.kind = UsbAddressKind::devicePath;
    } else if (r.size() <= 2 && isAsciiDigit(r[0])) {
        parsed.kind = UsbAddressKind::deviceIndex;
        // Stops at the first non-digit: "12" gives 1 * 10 + 2 = 12, "3x" gives 3.
        for (std::size_t i = 0; i < r.size() && isAsciiDigit(r[i]); ++i) {
            parsed.index = parsed.index * 10 + static_cast<unsigned>(r[i] - '0');
        }
    } else {
        // Three or more digits end up here too: "123" is a serial number, not index 123.
        parsed.kind = UsbAddressKind::serialNumber;
    }
    return parsed;
}

}  // namespace tavim::usb

#pragma once
// A first look at an address before the library gets it, so a mistyped
// address is reported as such and not as an unreachable device.

#include <string>

namespace tavimctl {

enum class AddressKind {
    Usb,      // "USB://..." or empty (the first USB device)
    Tcp,      // "IP://host[:port][/...|;...]", host a.b.c.d, a name or [IPv6]
    Serial,   // "Serial://PORT=..."
    Other,    // no built-in scheme: perhaps a connection module's address
    Invalid,  // a built-in scheme with a form its transport refuses
};

// Classifies address; for Invalid, why says what is wrong.
AddressKind checkAddress(const std::string& address, std::string& why);

}  // namespace tavimctl

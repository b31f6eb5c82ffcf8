#pragma once
// The TCP/IP address form: "IP://" (any letter case), a dotted IPv4 address of
// four 1-3 digit parts, an optional ":port" and an optional trailing part that
// starts with "/" or ";" and is not used. Example: IP://10.0.0.5:26/anything.

#include <optional>
#include <string>

namespace tavim {

struct SocketTarget {
    std::string host;  // as written; the socket service reads it like inet_addr
    int port = 5000;   // connected to by its low 16 bits
};

inline constexpr int kDefaultSocketPort = 5000;

// The target of address, or nothing when the text is not of the form. Throws
// std::out_of_range when the port's digits exceed the signed 32-bit range.
std::optional<SocketTarget> parseSocketAddress(const char* address);

// The same form read strictly: a port from 1 to 65535, host parts from 0 to
// 255 without leading zeros (which the lenient reading takes as octal), and
// nothing after the port. Nothing, with why naming the part, otherwise; never
// throws for the port.
std::optional<SocketTarget> parseSocketAddressStrictly(const char* address, std::string& why);

}  // namespace tavim

#pragma once
// The TCP/IP address form: "IP://" (any letter case), a dotted IPv4 address of
// four 1-3 digit parts, an optional ":port" and an optional trailing part that
// starts with "/" or ";" and is not used. Example: IP://10.0.0.5:26/anything.
// The wide reading (the handle interface's) takes in place of the dotted
// address a host name (IP://device.lan:5000) or an IPv6 address in brackets,
// with a zone where it has one (IP://[fe80::1%eth0]:5000).

#include <optional>
#include <string>

namespace tavim {

struct SocketTarget {
    std::string host;  // as written (without brackets); dotted IPv4 is read like inet_addr
    int port = 5000;   // connected to by its low 16 bits
};

inline constexpr int kDefaultSocketPort = 5000;

// The target of address, or nothing when the text is not of the form. Throws
// std::out_of_range when the port's digits exceed the signed 32-bit range.
// With strictRefusal given the address is read strictly: besides the form, a
// port from 1 to 65535, host parts from 0 to 255 without leading zeros (which
// the lenient reading takes as octal) and nothing after the port; a refusal
// says why there, and nothing is thrown. hostNames asks for the wide reading,
// which is strict in the same way and needs strictRefusal.
std::optional<SocketTarget> parseSocketAddress(const char* address, std::string* strictRefusal = nullptr,
                                               bool hostNames = false);

}  // namespace tavim

/*
 * Sorts an address by its scheme prefix, case ignored, and checks only the form of the built-in
 * schemes, without opening anything. checkAddress tries the length first, then USB, IP and serial
 * in turn, and the first prefix that fits decides: a bad form ends as Invalid there and is not
 * passed on to Other. The parameter why is written only on the Invalid paths, so callers read it
 * only then.
 */
#include "address_check.h"

#include <cctype>
#include <regex>

namespace tavimctl {
namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
    // A text shorter than the prefix fails at its end. The casts matter because toupper is
    // undefined for negative char values.
    for (std::size_t i = 0; prefix[i] != '\0'; ++i)
        if (i >= text.size() ||
            std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

AddressKind checkAddress(const std::string& address, std::string& why) {
    if (address.size() > 255) {
        why = "the address is longer than 255 characters";
        return AddressKind::Invalid;
    }
    if (address.empty() || startsWithNoCase(address, "USB://")) return AddressKind::Usb;
    if (startsWithNoCase(address, "IP://")) {
        // The host itself (a.b.c.d, a name, [IPv6]) is the library's to judge.
        static const std::regex form(R"(ip://(\[[^\]]*\]|[^:/;\[\]]+)(:(\d+))?([/;].*)?)",
                                     std::regex::ECMAScript | std::regex::icase);
        std::smatch parts;
        if (!std::regex_match(address, parts, form)) {
            why = "a TCP/IP address reads IP://host or IP://host:port (host a.b.c.d, a name or [IPv6])";
            return AddressKind::Invalid;
        }
        static const std::regex quad(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
        std::smatch quadParts;
        // Kept as a named copy because quadParts points into it.
        const std::string host = parts[1].str();
        if (std::regex_match(host, quadParts, quad))
            for (int i = 1; i <= 4; ++i)
                if (std::stoi(quadParts[i].str()) > 255) {
                    why = "each part of an IPv4 address is 0-255";
                    return AddressKind::Invalid;
                }
        // The length test comes first so stoi cannot overflow: 65535 passes, 65536 and 123456 are
        // refused.
        if (parts[3].matched && (parts[3].length() > 5 || std::stoi(parts[3].str()) > 65535)) {
            why = "the port is 0-65535";
            return AddressKind::Invalid;
        }
        return AddressKind::Tcp;
    }
    if (startsWithNoCase(address, "SERIAL://")) {
        static const std::regex port(R"((^|[/,])\s*port\s*=\s*[^,\s])", std::regex::ECMAScript | std::regex::icase);
        if (!std::regex_search(address, port)) {
            why = "a serial address names its port: Serial://PORT=/dev/ttyUSB0 or Serial://PORT=COM3";
            return AddressKind::Invalid;
        }
        return AddressKind::Serial;
    }
    return AddressKind::Other;
}

}  // namespace tavimctl

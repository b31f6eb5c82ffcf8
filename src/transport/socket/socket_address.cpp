#include "transport/socket/socket_address.h"

#include <regex>

namespace tavim {

namespace {

bool isDottedQuad(const std::string& host) {
    static const std::regex quad(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    return std::regex_match(host, quad);
}

// A dotted IPv4 host as the strict reading takes it: false with why set.
bool quadReadsStrictly(const std::string& host, std::string& why) {
    for (std::size_t start = 0; start <= host.size();) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        const std::string part = host.substr(start, end - start);
        // A leading zero would be read as octal by the lenient reading.
        if (std::stoi(part) > 255 || (part.size() > 1 && part[0] == '0')) {
            why = "host part \"" + part + "\" is not a number from 0 to 255 without leading zeros";
            return false;
        }
        start = end + 1;
    }
    return true;
}

// A host of the wide reading: a dotted IPv4 address, an IPv6 address in
// brackets (the brackets taken off host), or a name. False with why set.
bool wideHostReads(std::string& host, std::string& why) {
    if (host.front() == '[') {
        static const std::regex ipv6(R"(\[([0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9_.\-]+)?)\])");
        std::smatch inner;
        if (!std::regex_match(host, inner, ipv6)) {
            why = std::string("\"").append(host).append("\" is not an IPv6 address in brackets");
            return false;
        }
        host = inner[1].str();
        return true;
    }
    if (isDottedQuad(host)) return quadReadsStrictly(host, why);
    // A name's last label starts with a letter; one that starts with a digit
    // would be read by the resolver as a number (10.1, 0x7f.1).
    static const std::regex name(R"(([A-Za-z0-9_\-]+\.)*[A-Za-z][A-Za-z0-9_\-]*\.?)");
    if (host.size() > 253 || !std::regex_match(host, name)) {
        why = std::string("host \"").append(host).append("\" is neither a dotted IPv4 address a.b.c.d nor a host name");
        return false;
    }
    return true;
}

// The port and the rest as the strict reading takes them: false with why set.
bool tailReadsStrictly(const std::cmatch& parts, std::string& why) {
    if (parts[2].matched) {
        const std::string digits = parts[2].str().substr(1);
        if (digits.size() > 5 || std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
            why = "port \"" + digits + "\" is not a number from 1 to 65535";
            return false;
        }
    }
    if (parts[3].matched) {
        why = std::string("\"") + parts[3].str() + "\" after the " + (parts[2].matched ? "port" : "host") + " is not read";
        return false;
    }
    return true;
}

}  // namespace

std::optional<SocketTarget> parseSocketAddress(const char* address, std::string* strictRefusal, bool hostNames) {
    if (address == nullptr) return std::nullopt;
    static const std::regex grammar(R"(ip://(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(:\d+)?((/|;)(.*))?$)",
                                    std::regex::ECMAScript | std::regex::icase);
    // A bracketed part, or anything up to the port or the rest.
    static const std::regex wide(R"(ip://(\[[^\]]*\]|[^:/;\[\]]+)(:\d+)?((/|;)(.*))?$)",
                                 std::regex::ECMAScript | std::regex::icase);
    const bool asWide = hostNames && strictRefusal != nullptr;
    std::cmatch parts;
    if (!std::regex_match(address, parts, asWide ? wide : grammar)) {
        if (strictRefusal != nullptr) {
            *strictRefusal = asWide ? "not of the form IP://host[:port] (a.b.c.d, a name or [IPv6])"
                                    : "not of the form IP://a.b.c.d[:port]";
        }
        return std::nullopt;
    }
    SocketTarget target;
    target.host = parts[1].str();
    if (strictRefusal != nullptr) {
        const bool hostReads = asWide ? wideHostReads(target.host, *strictRefusal)
                                      : quadReadsStrictly(target.host, *strictRefusal);
        if (!hostReads || !tailReadsStrictly(parts, *strictRefusal)) return std::nullopt;
    }
    target.port = kDefaultSocketPort;
    // std::stoi, not std::stol: long is 64 bits here, and a port beyond the
    // signed 32-bit range must be refused as it is on every platform.
    if (parts[2].matched) target.port = std::stoi(parts[2].str().substr(1));
    return target;
}

}  // namespace tavim

#include "transport/socket/socket_address.h"

#include <regex>

namespace tavim {

namespace {

bool matchForm(const char* address, std::cmatch& parts) {
    static const std::regex grammar(R"(ip://(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(:\d+)?((/|;)(.*))?$)",
                                    std::regex::ECMAScript | std::regex::icase);
    return address != nullptr && std::regex_match(address, parts, grammar);
}

}  // namespace

std::optional<SocketTarget> parseSocketAddressStrictly(const char* address, std::string& why) {
    std::cmatch parts;
    if (!matchForm(address, parts)) {
        why = "not of the form IP://a.b.c.d[:port]";
        return std::nullopt;
    }
    SocketTarget target;
    target.host = parts[1].str();
    std::size_t start = 0;
    while (start <= target.host.size()) {
        std::size_t end = target.host.find('.', start);
        if (end == std::string::npos) end = target.host.size();
        const std::string part = target.host.substr(start, end - start);
        if (std::stoi(part) > 255 || (part.size() > 1 && part[0] == '0')) {
            why = "host part \"" + part + "\" is not a number from 0 to 255 without leading zeros";
            return std::nullopt;
        }
        start = end + 1;
    }
    if (parts[2].matched) {
        const std::string digits = parts[2].str().substr(1);
        const bool inRange = digits.size() <= 5 && std::stoi(digits) >= 1 && std::stoi(digits) <= 65535;
        if (!inRange) {
            why = "port \"" + digits + "\" is not a number from 1 to 65535";
            return std::nullopt;
        }
        target.port = std::stoi(digits);
    }
    if (parts[3].matched) {
        why = "\"" + parts[3].str() + "\" after the " + (parts[2].matched ? "port" : "host") + " is not read";
        return std::nullopt;
    }
    return target;
}

std::optional<SocketTarget> parseSocketAddress(const char* address) {
    std::cmatch parts;
    if (!matchForm(address, parts)) return std::nullopt;
    SocketTarget target;
    target.host = parts[1].str();
    target.port = kDefaultSocketPort;
    // std::stoi, not std::stol: long is 64 bits here, and a port beyond the
    // signed 32-bit range must be refused as it is on every platform.
    if (parts[2].matched) target.port = std::stoi(parts[2].str().substr(1));
    return target;
}

}  // namespace tavim

#include "transport/socket/socket_address.h"

#include <regex>

namespace tavim {

namespace {

// What the strict reading refuses besides the form: false with why set.
bool readsStrictly(const std::cmatch& parts, std::string& why) {
    const std::string host = parts[1].str();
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

std::optional<SocketTarget> parseSocketAddress(const char* address, std::string* strictRefusal) {
    if (address == nullptr) return std::nullopt;
    static const std::regex grammar(R"(ip://(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(:\d+)?((/|;)(.*))?$)",
                                    std::regex::ECMAScript | std::regex::icase);
    std::cmatch parts;
    if (!std::regex_match(address, parts, grammar)) {
        if (strictRefusal != nullptr) *strictRefusal = "not of the form IP://a.b.c.d[:port]";
        return std::nullopt;
    }
    if (strictRefusal != nullptr && !readsStrictly(parts, *strictRefusal)) return std::nullopt;
    SocketTarget target;
    target.host = parts[1].str();
    target.port = kDefaultSocketPort;
    // std::stoi, not std::stol: long is 64 bits here, and a port beyond the
    // signed 32-bit range must be refused as it is on every platform.
    if (parts[2].matched) target.port = std::stoi(parts[2].str().substr(1));
    return target;
}

}  // namespace tavim

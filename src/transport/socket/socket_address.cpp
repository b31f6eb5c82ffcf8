#include "transport/socket/socket_address.h"

#include <regex>

namespace tavim {

std::optional<SocketTarget> parseSocketAddress(const char* address) {
    if (address == nullptr) return std::nullopt;
    static const std::regex grammar(R"(ip://(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(:\d+)?((/|;)(.*))?$)",
                                    std::regex::ECMAScript | std::regex::icase);
    std::cmatch parts;
    if (!std::regex_match(address, parts, grammar)) return std::nullopt;
    SocketTarget target;
    target.host = parts[1].str();
    target.port = kDefaultSocketPort;
    // std::stoi, not std::stol: long is 64 bits here, and a port beyond the
    // signed 32-bit range must be refused as it is on every platform.
    if (parts[2].matched) target.port = std::stoi(parts[2].str().substr(1));
    return target;
}

}  // namespace tavim

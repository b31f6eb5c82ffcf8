#include "host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>

namespace tavimctl {

bool resolveHostName(std::string& address, std::string& why) {
    static constexpr char kScheme[] = "IP://";
    constexpr std::size_t schemeLength = sizeof kScheme - 1;
    if (address.size() <= schemeLength) return true;
    for (std::size_t i = 0; i < schemeLength; ++i)
        if (std::toupper(static_cast<unsigned char>(address[i])) != kScheme[i]) return true;
    const std::size_t end = address.find_first_of(":/;", schemeLength);
    const std::string host = address.substr(schemeLength, end == std::string::npos ? std::string::npos : end - schemeLength);
    // Stays true when the host has digits and dots alone; a single other character, as in
    // "scale1", sends it to the lookup.
    bool dotted = true;
    for (const char c : host) dotted = dotted && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
    if (host.empty() || dotted) return true;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = "cannot resolve " + host + ": " + (rc != 0 ? gai_strerror(rc) : "no IPv4 address");
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    // The AF_INET hint limits the results to IPv4, which this cast relies on.
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr;
    // text already holds its own copy, so the list can be freed before the result is tested.
    freeaddrinfo(found);
    if (!ok) {
        why = "cannot resolve " + host;
        return false;
    }
    address.replace(schemeLength, host.size(), text);
    return true;
}

}  // namespace tavimctl

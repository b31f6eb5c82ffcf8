// The TCP/IP opener of the connection factory.

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "transport/socket/socket_address.h"
#include "transport/socket/socket_connection.h"
#include "transport/transports.h"

namespace tavim {

namespace {

// "IP://" in any letter case: the form this opener speaks for.
bool hasIpScheme(const char* address) {
    static constexpr char kScheme[] = "ip://";
    for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i) {
        if (address[i] == '\0' || std::tolower(static_cast<unsigned char>(address[i])) != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

iConnection* createSocketConnection(const char* address, const OpenOptions& options, OpenFailure* failure) {
    if (address == nullptr) return nullptr;
    const bool ours = hasIpScheme(address);
    const auto refuse = [&](platform::Fault fault, const std::string& cause) {
        if (ours) noteFailure(failure, fault, std::string(address) + ": " + cause);
        return nullptr;
    };
    // The address field holds 255 characters; a longer text would name a
    // connection by only part of what was asked for, so it is refused.
    if (strnlen(address, sizeof(iConnection::address)) >= sizeof(iConnection::address)) {
        return refuse(platform::Fault::argument, "longer than " + std::to_string(sizeof(iConnection::address) - 1) +
                                            " characters");
    }
    std::optional<SocketTarget> target;
    if (options.strictAddresses) {
        std::string why;
        target = parseSocketAddress(address, &why, options.hostNames);
        if (!target) return refuse(platform::Fault::argument, why);
    }
    try {
        if (!target) target = parseSocketAddress(address);
    } catch (const std::out_of_range&) {
        // Passed on as before: the caller ends the open on it.
        refuse(platform::Fault::argument, "the port number is out of range");
        throw;
    }
    if (!target) return refuse(platform::Fault::argument, "not of the form IP://a.b.c.d[:port]");
    auto connection = std::make_unique<SocketConnection>(options.idleCut);
    connection->setInOrderDelivery(options.inOrderDelivery);
    connection->setTimeouts(options.connectTimeout, options.sendTimeout);
    connection->setLinkEnd(options.linkEnd);
    connection->setLinkSettings(platform::ConnectSettings{options.hostNames, options.keepalive});
    connection->setCallbacks(options.callbacks);
    // Stored before the reader starts, which reads it for a lost-link report.
    connection->setAddress(address);
    OpenFailure why;
    if (!connection->connectSocket(target->host, target->port, &why)) return refuse(why.fault, why.text);
    return connection.release();
}

}  // namespace tavim

// The TCP/IP opener of the connection factory.
#include <cstring>
#include <memory>

#include "transport/socket/socket_address.h"
#include "transport/socket/socket_connection.h"
#include "transport/transports.h"

namespace tavim {

iConnection* createSocketConnection(const char* address, const OpenOptions& options, OpenFailure* failure) {
    (void)failure;
    // The address field holds 255 characters; a longer text would name a
    // connection by only part of what was asked for, so it is refused.
    if (address == nullptr || strnlen(address, sizeof(iConnection::address)) >= sizeof(iConnection::address)) {
        return nullptr;
    }
    const std::optional<SocketTarget> target = parseSocketAddress(address);  // may throw: port out of range
    if (!target) return nullptr;
    auto connection = std::make_unique<SocketConnection>();
    connection->setInOrderDelivery(options.inOrderDelivery);
    // Stored before the reader starts, which reads it for a lost-link report.
    connection->setAddress(address);
    if (!connection->connectSocket(target->host, target->port)) return nullptr;
    return connection.release();
}

}  // namespace tavim

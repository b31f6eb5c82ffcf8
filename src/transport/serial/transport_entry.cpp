// The serial transport's entry points for the device API.
#include <memory>

#include "transport/serial/serial_address.h"
#include "transport/serial/serial_connection.h"
#include "transport/serial/serial_listing.h"
#include "transport/transports.h"

namespace tavim {

iConnection* createSerialConnection(const char* address, OpenFailure* failure) {
    (void)failure;
    if (address == nullptr) return nullptr;
    try {
        const std::optional<SerialAddress> settings = parseSerialAddress(address);
        if (!settings) return nullptr;
        auto connection = std::make_unique<SerialConnection>();
        if (!connection->open(*settings, address)) return nullptr;
        return connection.release();
    } catch (...) {
        return nullptr;
    }
}

int enumerateSerialPorts() { return enumerateSerialPortsIn(serialListingRoot()); }

}  // namespace tavim

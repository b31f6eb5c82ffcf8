// The serial transport's entry points for the device API.
#include <memory>
#include <new>
#include <string>

#include "transport/serial/serial_address.h"
#include "transport/serial/serial_connection.h"
#include "transport/serial/serial_listing.h"
#include "transport/transports.h"

namespace tavim {

// Turns an address into an open serial connection, or returns null with the reason noted in
// failure where one is known. Parsing comes first, then the options are set on the connection, and
// only then is it opened; no exception leaves the function.
iConnection* createSerialConnection(const char* address, const OpenOptions& options, OpenFailure* failure) {
    if (address == nullptr) return nullptr;
    try {
        SerialAddressRefusal refusal;
        const std::optional<SerialAddress> settings = parseSerialAddress(address, &refusal, options.strictAddresses);
        if (!settings) {
            // A refusal without serialForm returns null with no reason noted.
            if (refusal.serialForm) noteFailure(failure, platform::Fault::argument, std::string(address) + ": " + refusal.reason);
            return nullptr;
        }
        auto connection = std::make_unique<SerialConnection>();
        connection->setWriteTimeout(static_cast<int>(options.sendTimeout.count()));
        connection->setLossReport(options);
        connection->setCallbacks(options.callbacks);
        platform::Failure why;
        // On failure or a throw the unique_ptr destroys the connection; only a successful open
        // reaches release, which hands ownership to the caller.
        if (!connection->open(*settings, address, &why)) {
            noteFailure(failure, why.fault, std::string(address) + ": " + why.message);
            return nullptr;
        }
        return connection.release();
    } catch (const std::bad_alloc&) {
        // Building this text allocates too, so it can throw again.
        try {
            noteFailure(failure, platform::Fault::memory, std::string(address) + ": out of memory");
        } catch (...) {
            // No room even for the reason: the failure stays unnamed.
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

// The root is a copy taken under its lock, so visit runs with that lock released.
int enumerateSerialPorts(DeviceVisitor visit) { return enumerateSerialPortsIn(serialListingRoot(), visit); }

}  // namespace tavim

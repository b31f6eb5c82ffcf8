// The serial transport's entry points for the device API.
#include <tavim/devices.h>

#include <memory>
#include <new>
#include <string>

#include "transport/serial/serial_address.h"
#include "transport/serial/serial_connection.h"
#include "transport/serial/serial_listing.h"
#include "transport/transports.h"

namespace tavim {

namespace {

int codeOf(platform::SerialOpenProblem problem) {
    switch (problem) {
    case platform::SerialOpenProblem::busy: return TAVIM_E_BUSY;
    case platform::SerialOpenProblem::access: return TAVIM_E_ACCESS;
    case platform::SerialOpenProblem::settings: return TAVIM_E_SETTINGS;
    case platform::SerialOpenProblem::resources: return TAVIM_E_MEMORY;
    case platform::SerialOpenProblem::notFound: break;
    }
    return TAVIM_E_NOT_FOUND;
}

}  // namespace

iConnection* createSerialConnection(const char* address, const OpenOptions& options, OpenFailure* failure) {
    if (address == nullptr) return nullptr;
    try {
        SerialAddressRefusal refusal;
        const std::optional<SerialAddress> settings = parseSerialAddress(address, &refusal, options.strictAddresses);
        if (!settings) {
            if (refusal.serialForm) noteFailure(failure, TAVIM_E_ARGUMENT, std::string(address) + ": " + refusal.reason);
            return nullptr;
        }
        auto connection = std::make_unique<SerialConnection>();
        connection->setWriteTimeout(static_cast<int>(options.sendTimeout.count()));
        connection->setLossReport(options);
        connection->setCallbacks(options.callbacks);
        platform::SerialOpenFailure why;
        if (!connection->open(*settings, address, &why)) {
            noteFailure(failure, codeOf(why.problem), std::string(address) + ": " + why.message);
            return nullptr;
        }
        return connection.release();
    } catch (const std::bad_alloc&) {
        try {
            noteFailure(failure, TAVIM_E_MEMORY, std::string(address) + ": out of memory");
        } catch (...) {
            // No room even for the reason: the failure stays unnamed.
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

int enumerateSerialPorts(DeviceVisitor visit) { return enumerateSerialPortsIn(serialListingRoot(), visit); }

}  // namespace tavim

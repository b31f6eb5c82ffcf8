#include "link/connection_factory.h"

#include <tavim/devices.h>

#include <string>

#include "transport/transports.h"

namespace tavim {

iConnection* createConnection(const char* address, bool* builtIn, const OpenOptions& options, OpenFailure* failure) {
    if (address == nullptr || *address == '\0') address = "USB://";
    if (builtIn != nullptr) *builtIn = true;
    if (iConnection* c = createUsbConnection(address, failure)) return c;
    if (iConnection* c = createSocketConnection(address, options, failure)) return c;
    if (iConnection* c = createSerialConnection(address, failure)) return c;
    if (builtIn != nullptr) *builtIn = false;
    iConnection* c = openThroughModules(address);
    if (c == nullptr) {
        noteFailure(failure, TAVIM_E_NO_TRANSPORT,
                    std::string(address) + ": no transport or connection module accepts the address");
    } else if (failure != nullptr) {
        *failure = OpenFailure();  // a module took what a built-in transport refused
    }
    return c;
}

}  // namespace tavim

/*
 * Turns an address into a connection by offering it to the USB, socket and serial transports in
 * turn, then to the connection modules; the first object returned wins.
 */
#include "api/connection_factory.h"

#include "transport/transports.h"

namespace tavim {

iConnection* createConnection(const char* address, bool* builtIn) {
    if (address == nullptr || *address == '\0') address = "USB://";
    if (builtIn != nullptr) *builtIn = true;
    if (iConnection* c = createUsbConnection(address)) return c;
    if (iConnection* c = createSocketConnection(address)) return c;
    if (iConnection* c = createSerialConnection(address)) return c;
    // Cleared before the modules are asked, so it is also false when nothing accepts the address.
    if (builtIn != nullptr) *builtIn = false;
    return openThroughModules(address);
}

}  // namespace tavim

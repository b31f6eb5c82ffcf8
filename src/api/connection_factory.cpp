#include "api/connection_factory.h"

#include "transport/transports.h"

namespace tavim {

iConnection* createConnection(const char* address) {
    if (address == nullptr || *address == '\0') address = "USB://";
    if (iConnection* c = createUsbConnection(address)) return c;
    if (iConnection* c = createSocketConnection(address)) return c;
    if (iConnection* c = createSerialConnection(address)) return c;
    return openThroughModules(address);
}

}  // namespace tavim

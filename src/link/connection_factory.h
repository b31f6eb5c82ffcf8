#pragma once
// The connection factory: turns an address into an open connection.

#include <tavim/iConnection.h>

#include <string>
#include <vector>

#include "transport/open_result.h"

namespace tavim {

// Offers the address ("USB://" when null or empty) to the USB HID, TCP/IP and
// serial openers, then to the modules named in BVTARNIS.INI, then to the
// Bluetooth LE module, and returns the first connection one of them made
// (owned by the caller), or null. Exceptions of an opener or module pass out.
// builtIn, when given, tells whether one of the library's own transports made
// the connection (their close may run beside a send and ends it; a module's
// contract does not promise that). failure, when given, tells why nothing
// was made: the first opener that took the address and failed, or
// a noTransport fault naming the modules that declined; it is cleared when
// a connection is made.
iConnection* createConnection(const char* address, bool* builtIn = nullptr, const OpenOptions& options = {},
                              OpenFailure* failure = nullptr);

// The module steps alone: BVTARNIS.INI's modules, then the Bluetooth LE module.
// asked, when given, gets the name of each module whose OpenConnection was
// called, in order.
iConnection* openThroughModules(const char* address, std::vector<std::string>* asked = nullptr);

}  // namespace tavim

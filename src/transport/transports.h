#pragma once
// What the device API needs from the built-in transports: their openers, in
// the order the connection factory asks them, and the two device listings.

#include <tavim/iConnection.h>

#include "transport/attached_devices.h"
#include "transport/open_result.h"

namespace tavim {

// Each opener returns a new, open connection owned by the caller, or null for
// an address that is not of its form or cannot be opened; for an address of
// its form that cannot be opened it notes why in failure (when given). It may
// throw; the device object catches it.
iConnection* createUsbConnection(const char* address, const OpenOptions& options = {},
                                 OpenFailure* failure = nullptr);
iConnection* createSocketConnection(const char* address, const OpenOptions& options = {},
                                    OpenFailure* failure = nullptr);
iConnection* createSerialConnection(const char* address, const OpenOptions& options = {},
                                    OpenFailure* failure = nullptr);

// Calls visit once per attached, accepted USB device, stops early when it
// returns true, and returns the number of devices visited.
int enumerateUsbDevices(DeviceVisitor visit);
// Calls visit once per serial port, stops early when it returns true, and
// returns the number of ports visited.
int enumerateSerialPorts(DeviceVisitor visit);

}  // namespace tavim

// Placeholder until the serial transport lands: declines every address and
// lists nothing.
#include "transport/transports.h"

namespace tavim {

iConnection* createSerialConnection(const char*) { return nullptr; }
int enumerateSerialPorts() { return 0; }

}  // namespace tavim

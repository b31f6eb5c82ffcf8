// Placeholder until the TCP/IP transport lands: declines every address.
#include "transport/transports.h"

namespace tavim {

iConnection* createSocketConnection(const char*) { return nullptr; }

}  // namespace tavim

#include "platform/socket_layer.h"

namespace tavim::platform {

// BSD sockets need no start-up. (SIGPIPE is avoided per send with
// MSG_NOSIGNAL, not by changing the host's signal handling.)
void startSocketLayer() {}
void stopSocketLayer() {}

}  // namespace tavim::platform

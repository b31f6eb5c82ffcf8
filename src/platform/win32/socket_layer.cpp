#include "platform/socket_layer.h"

#include <winsock2.h>

namespace tavim::platform {

// Windows Sockets 2.0 (version word 0x0002). Winsock counts start-ups itself,
// so every start is matched by one stop. The result of the start-up is not
// examined: a failed start shows up as failing socket calls later.
void startSocketLayer() {
    WSADATA data;
    (void)WSAStartup(0x0002, &data);
}

void stopSocketLayer() { (void)WSACleanup(); }

}  // namespace tavim::platform

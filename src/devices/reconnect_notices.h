#pragma once
// What tells a reconnect when to try: for a USB or a serial address the
// system's notices of arriving devices of that kind, as a device watch gets
// them; for other addresses (TCP/IP, a connection module's) nothing.

#include <string>

#include "devices/reconnector.h"

namespace tavim {

// Empty when the address's kind of device is told of by no notice.
Reconnector::Notices reconnectNotices(const std::string& address);

}  // namespace tavim

/*
 * Maps an address to the class of device whose arrival could bring it back, and returns a callable
 * that the reconnect thread runs once per outage for a fresh subscription.
 */
#include "devices/reconnect_notices.h"

#include <optional>

#include "devices/device_watch.h"
#include "platform/debug_output.h"
#include "transport/serial/serial_address.h"
#include "transport/usb/usb_address.h"

namespace tavim {

Reconnector::Notices reconnectNotices(const std::string& address) {
    std::optional<platform::DeviceClass> kind;
    if (usb::parseUsbAddress(address.c_str()).kind != usb::UsbAddressKind::notUsb) {
        kind = platform::DeviceClass::hid;
    } else if (parseSerialAddress(address)) {
        kind = platform::DeviceClass::serial;
    }
    if (!kind) return {};
    // Captures kind by value, since the callable outlives this function.
    return [kind = *kind]() -> std::unique_ptr<platform::DeviceEventSource> {
        std::string why;
        std::unique_ptr<platform::DeviceEventSource> source = subscribeWatchEvents(kind, why);
        if (!source) platform::debugOutput(("reconnect: " + why + "; trying at the waits only").c_str());
        return source;
    };
}

}  // namespace tavim

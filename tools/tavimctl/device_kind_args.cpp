/*
 * Turns the arguments of a device-kind command into a DeviceKindArgs, or reports why it cannot.
 */
#include "device_kind_args.h"

#include <tavim/devices.h>

namespace tavimctl {

std::optional<int> readDeviceKindArgs(const std::string& command, const char* help, const Args& args,
                                      DeviceKindArgs& chosen) {
    std::string& kind = chosen.kind;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return printHelp(help);
        if (a == "--json") chosen.json = true;
        else if (!a.empty() && a[0] == '-') return usageError(command, "unknown option " + a);
        else if (kind.empty()) kind = a;
        else return usageError(command, "one kind only: usb or serial");
    }
    // Checked after the loop, so --json may stand before or after the kind and --help works
    // without one. An empty kind is treated as none given.
    if (kind == "usb") chosen.type = TAVIM_CONNECTION_USB;
    else if (kind == "serial") chosen.type = TAVIM_CONNECTION_SERIAL;
    else return usageError(command, kind.empty() ? "say which devices: usb or serial" : "unknown kind " + kind);
    return std::nullopt;
}

}  // namespace tavimctl

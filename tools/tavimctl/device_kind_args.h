#pragma once
// The command line of the commands that take one kind of device: list and
// watch-devices ([--json] usb|serial).

#include <optional>
#include <string>

#include "commands.h"

namespace tavimctl {

struct DeviceKindArgs {
    bool json = false;
    std::string kind;  // "usb" or "serial"
    int type = 0;      // TAVIM_CONNECTION_USB or TAVIM_CONNECTION_SERIAL
};

// Reads args into chosen. Returns the exit code when the command ends here
// (help printed, or a usage error reported for command), else nothing.
std::optional<int> readDeviceKindArgs(const std::string& command, const char* help, const Args& args,
                                      DeviceKindArgs& chosen);

}  // namespace tavimctl

#pragma once
// The kernel's device events as its uevent netlink group sends them: one
// datagram "ACTION@DEVPATH\0KEY=VALUE\0KEY=VALUE\0...".

#include <cstddef>
#include <optional>
#include <string>

#include "platform/device_events.h"

namespace tavim::platform {

struct Uevent {
    std::string action;     // ACTION: add, remove, move, change, bind ...
    std::string subsystem;  // SUBSYSTEM: hidraw, tty ...
    std::string devName;    // DEVNAME: the node below /dev, "hidraw3"; "" when it has none
};

// Absent for anything but a kernel uevent with ACTION and SUBSYSTEM (udev's
// own messages, which begin "libudev", included).
std::optional<Uevent> parseUevent(const char* data, std::size_t length);

// What event means for a watch of kind: the node under devRoot that was
// added (or renamed to) or removed. Absent when it is of another subsystem,
// names no node, or changes nothing a listing shows.
std::optional<DeviceEvent> deviceEventOf(const Uevent& event, DeviceClass kind, const std::string& devRoot);

}  // namespace tavim::platform

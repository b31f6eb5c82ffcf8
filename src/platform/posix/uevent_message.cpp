#include "platform/posix/uevent_message.h"

namespace tavim::platform {

std::optional<Uevent> parseUevent(const char* data, std::size_t length) {
    if (data == nullptr || length == 0) return std::nullopt;
    const std::string text(data, length);
    // The head line "add@/devices/..." tells a kernel message from udev's.
    const std::size_t headEnd = text.find('\0');
    const std::string head = text.substr(0, headEnd);
    if (head.find('@') == std::string::npos) return std::nullopt;
    Uevent event;
    std::size_t at = headEnd == std::string::npos ? text.size() : headEnd + 1;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string field = text.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq);
        std::string value = field.substr(eq + 1);
        if (key == "ACTION") event.action = std::move(value);
        else if (key == "SUBSYSTEM") event.subsystem = std::move(value);
        else if (key == "DEVNAME") event.devName = std::move(value);
    }
    if (event.action.empty() || event.subsystem.empty()) return std::nullopt;
    return event;
}

std::optional<DeviceEvent> deviceEventOf(const Uevent& event, DeviceClass kind, const std::string& devRoot) {
    const char* subsystem = kind == DeviceClass::hid ? "hidraw" : "tty";
    if (event.subsystem != subsystem || event.devName.empty()) return std::nullopt;
    // DEVNAME is the node's path below /dev ("hidraw3", "serial/by-x"); one
    // that would climb out of it is no node of ours.
    if (event.devName.front() == '/' || event.devName.find("..") != std::string::npos) return std::nullopt;
    DeviceEvent change;
    change.path = devRoot + "/" + event.devName;
    // change, bind, online and the like leave the node where it is.
    if (event.action == "add" || event.action == "move") return change;
    if (event.action == "remove") {
        change.left = true;
        return change;
    }
    return std::nullopt;
}

}  // namespace tavim::platform

#pragma once
// The system's notice that devices came or went: HID interfaces and serial
// ports. A source says only that something changed (and, where the system
// tells, which device node); what is attached is then read from the listing.

#include <memory>
#include <string>
#include <vector>

namespace tavim::platform {

enum class DeviceClass { hid, serial };

// One change the system told of.
struct DeviceEvent {
    bool left = false;  // removed; otherwise added or changed
    // The device path in the listing's form ("/dev/hidraw3"); "" when the
    // system does not tell one.
    std::string path;
};

// Subscribed to one device class while it lives.
class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;

    // Waits until the system tells of changes, stop() is called, or timeoutMs
    // passes (negative: no limit), and appends what it was told to events.
    // After stop() it returns at once, now and later.
    virtual void wait(int timeoutMs, std::vector<DeviceEvent>& events) = 0;

    // Ends the wait in progress and every later one. Any thread.
    virtual void stop() = 0;
};

// The system's notifications for kind; null with the reason in why when the
// platform has none or the subscription failed.
std::unique_ptr<DeviceEventSource> subscribeDeviceEvents(DeviceClass kind, std::string& why);

}  // namespace tavim::platform

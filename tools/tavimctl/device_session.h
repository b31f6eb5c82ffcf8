#pragma once
// One open device as the tool drives it through the handle interface
// (<tavim/devices.h>) in queue mode: the main thread takes each delivery
// with tavim_receive and turns it into events to print, so nothing of the
// tool runs on a library thread. The handle interface reports no connection
// states; the session makes them from its own steps (open, close, a lost
// link) in the order the tool has always shown them.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include <tavim/devices.h>

#include "message_view.h"

namespace tavimctl {

using Clock = std::chrono::steady_clock;

struct DeviceEvent {
    enum class Kind { State, Data, Response, Notification };
    Kind kind = Kind::State;
    int state = 0;      // Kind::State
    Bytes data;         // Kind::Data
    MessageInfo message;  // Kind::Response, Kind::Notification
    std::chrono::system_clock::time_point at;
};

// Owns the handle; the destructor closes the device.
class DeviceSession {
public:
    DeviceSession() = default;
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // tavim_open_ex in queue mode, with idle_ms set when idleMs is above 0.
    // Returns 0 when the device is open, else the TAVIM_E_ code with
    // tavim_last_error's text in why.
    int open(const std::string& address, std::string& why, int idleMs = 0);
    // tavim_close; the states of the close are queued (none after a loss).
    void close();
    // The open device, for sending; NULL when none is open.
    tavim_device* device() const { return device_; }

    // The next event, waiting until deadline for a delivery; nullopt at the
    // deadline. Deliveries come in the order they arrived, and a lost link
    // (state disconnected) only after every delivery before it; from then on
    // nullopt at once.
    std::optional<DeviceEvent> next(Clock::time_point deadline);
    // An event already made, without taking another delivery: the message
    // line of the delivery last taken, or the states of an open or close.
    std::optional<DeviceEvent> queued();
    // Why the link ended (tavim_device_error), once next() reported it lost;
    // "the device went away" where the library named no cause.
    const std::string& lossReason() const { return lossReason_; }

private:
    void pushState(int state);

    tavim_device* device_ = nullptr;
    bool lost_ = false;
    std::string lossReason_;
    std::deque<DeviceEvent> queued_;
    Bytes buffer_ = Bytes(4096);  // grows when a delivery needs more
};

std::string stateName(int state);

}  // namespace tavimctl

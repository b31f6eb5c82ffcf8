#pragma once
// One open device as the tool drives it through the C interface. The
// library's callbacks run on its own threads; they only queue events, and the
// tool's main thread takes them from the queue and prints them.

#include <chrono>
#include <optional>
#include <string>

#include "message_view.h"

namespace tavimctl {

using Clock = std::chrono::steady_clock;

// On TCP/IP every received message reaches the host on a thread of its own,
// while a lost link is reported on the reader thread at once; so the report
// of a peer that sent its last message and closed can overtake that message.
// After a loss the tool keeps taking events this long.
inline constexpr std::chrono::milliseconds kLateDelivery{300};

struct DeviceEvent {
    enum class Kind { State, Data, Response, Notification };
    Kind kind = Kind::State;
    int state = 0;      // Kind::State
    Bytes data;         // Kind::Data
    MessageInfo message;  // Kind::Response, Kind::Notification
    std::chrono::system_clock::time_point at;
};

// Registers the tool's callbacks for its lifetime (one session at a time);
// the destructor closes the device and clears every registration.
class DeviceSession {
public:
    DeviceSession();
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // setAddress + openDevice; true when a connection exists afterwards.
    bool open(const std::string& address);
    void close();
    // The next event, waiting until deadline; nullopt at the deadline.
    std::optional<DeviceEvent> next(Clock::time_point deadline);

private:
    bool opened_ = false;
};

std::string stateName(int state);

}  // namespace tavimctl

#pragma once
// The simulator's event loop: endpoints, links and timers on one thread.

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "device_behaviour.h"
#include "line_frame.h"
#include "posix_io.h"
#include "sim_options.h"
#include "stream_frame.h"

namespace tavim::sim {

class Simulator {
public:
    explicit Simulator(Options options) : options_(std::move(options)) {}
    // Opens the endpoints, prints the start lines and serves until stopped.
    // Returns the process exit code.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    struct Link {
        bool serial = false;
        std::string name;
        Handle handle;
        StreamFramer stream;                 // TCP links
        std::optional<LineFramer> line;      // the serial link
        DeviceBehaviour device;
        int sent = 0;
        bool hostPresent = true;             // the serial link: a host holds the terminal
        bool closed = false;
        Clock::time_point lastReceived{};
        Clock::time_point nextNotification{};  // one period after the host came
        uint32_t notificationSequence = 1;
    };

    bool openEndpoints();
    void serveOnce();
    void acceptAll();
    void receive(Link& link);
    void handleMessage(Link& link, const Bytes& message);
    void checkIdleStreams();
    void sendNotifications();
    void hostArrived(Link& link);
    void send(Link& link, const Bytes& message);
    void closeLink(Link& link, const std::string& why);
    void log(const std::string& line) const;
    void logDropped(const Link& link, const DroppedBytes& dropped) const;

    Options options_;
    std::optional<Listener> listener_;
    std::list<Link> links_;
    int nextTcpNumber_ = 1;
};

}  // namespace tavim::sim

#pragma once
// One watch of tavim_watch_start: its own thread waits for the system's
// notice of a change (or, without one, for the next second), lists the
// devices of its type as tavim_list does and reports the difference to the
// last listing, so a device is reported once however often the system tells
// of it.
//
// The state is shared by the host's handle and the watch's thread, so a
// tavim_watch_stop from inside a callback frees the handle while the thread
// still unwinds through what it co-owns.

#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_events.h"
#include "transport/attached_devices.h"

namespace tavim {

using WatchCallback = int (*)(const tavim_device_info* device, int event, void* user);

// Where watches get their notice of changes: the platform's subscription
// unless a test sets another (empty goes back to it). A factory that gives
// null makes the watch compare listings once a second.
using DeviceEventSourceFactory =
    std::function<std::unique_ptr<platform::DeviceEventSource>(platform::DeviceClass kind, std::string& why)>;
void setDeviceEventSourceFactory(DeviceEventSourceFactory factory);
// A subscription as a watch makes it (a reconnect too): the test's factory
// when one is set, else the platform's.
std::unique_ptr<platform::DeviceEventSource> subscribeWatchEvents(platform::DeviceClass kind, std::string& why);

// How often a watch without notice compares listings.
inline constexpr std::chrono::milliseconds kWatchPollPeriod{1000};
// A device the system told of that the listing does not show yet (Linux
// grants access to a new node a moment after it appears) is looked for
// again this often, for this long.
inline constexpr std::chrono::milliseconds kWatchRecheckPeriod{250};
inline constexpr std::chrono::milliseconds kWatchRecheckSpan{3000};

class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
public:
    DeviceWatch(int type, int flags, WatchCallback callback, void* user);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Subscribes, takes the first listing and starts the watch's thread.
    // 0, or a TAVIM_E_ code with the reason in why. Throws nothing.
    int start(std::string& why);
    // Ends the watch (see tavim_watch_stop).
    void stop();

private:
    void run();
    // False when the watch ends: stopped, or the callback said so.
    bool report(const AttachedDevice& device, int event);
    bool reportNamedRemovals(const std::vector<platform::DeviceEvent>& events);
    bool compareListings();
    bool listed(const std::string& path) const;
    void waitForStop(std::chrono::milliseconds span);

    const int type_;
    const int flags_;
    const WatchCallback callback_;
    void* const user_;

    std::atomic<bool> stopped_{false};
    std::mutex lock_;  // guards thread_ and source_ between the thread and stop()
    std::condition_variable stopSignal_;
    std::unique_ptr<platform::DeviceEventSource> source_;  // null: compare once a second
    std::thread thread_;
    std::vector<AttachedDevice> snapshot_;  // the last listing; the thread's
};

}  // namespace tavim

// What the host holds: a handle to the shared state.
struct tavim_watch {
    std::shared_ptr<tavim::DeviceWatch> state;
};

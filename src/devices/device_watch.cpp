/*
 * Turns changes in the attached devices into arrived and left callbacks. start() subscribes to
 * notices, takes a first listing and launches a thread in run(), which waits for a notice, a due
 * recheck or the poll period and then compares a new listing with snapshot_. Named removals are
 * taken out of snapshot_ before that comparison, so both steps work from the same record of what
 * the host has been told. The callback runs on the watch's thread, and stop() can come from there
 * or from another thread; stopped_ and lock_ coordinate the two.
 */
#include "devices/device_watch.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/debug_output.h"

namespace tavim {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex factoryLock;
// Built on first use; both callers hold factoryLock while they touch it.
DeviceEventSourceFactory& factorySlot() {
    static DeviceEventSourceFactory factory;
    return factory;
}

// Every field counts, so a device that keeps its path but shows another serial number is a
// different device and is reported as left, then arrived.
bool sameDevice(const AttachedDevice& a, const AttachedDevice& b) {
    return a.address == b.address && a.path == b.path && a.serialNumber == b.serialNumber &&
           a.manufacturer == b.manufacturer && a.product == b.product && a.vendorId == b.vendorId &&
           a.productId == b.productId;
}

bool contains(const std::vector<AttachedDevice>& devices, const AttachedDevice& device) {
    return std::any_of(devices.begin(), devices.end(), [&](const AttachedDevice& d) { return sameDevice(d, device); });
}

}  // namespace

void setDeviceEventSourceFactory(DeviceEventSourceFactory factory) {
    std::lock_guard<std::mutex> guard(factoryLock);
    factorySlot() = std::move(factory);
}

// The factory is copied under the lock and called outside it, so a slow factory, or one that sets
// another, does not block on factoryLock.
std::unique_ptr<platform::DeviceEventSource> subscribeWatchEvents(platform::DeviceClass kind, std::string& why) {
    DeviceEventSourceFactory factory;
    {
        std::lock_guard<std::mutex> guard(factoryLock);
        factory = factorySlot();
    }
    if (factory) return factory(kind, why);
    return platform::subscribeDeviceEvents(kind, why);
}

DeviceWatch::DeviceWatch(int type, int flags, WatchCallback callback, void* user)
    : type_(type), flags_(flags), callback_(callback), user_(user) {}

DeviceWatch::~DeviceWatch() {
    // Stopped before the last owner lets go; a thread still here would run
    // on freed state.
    if (thread_.joinable()) thread_.detach();
}

int DeviceWatch::start(std::string& why) {
    try {
        const platform::DeviceClass kind =
            type_ == TAVIM_CONNECTION_USB ? platform::DeviceClass::hid : platform::DeviceClass::serial;
        std::string reason;
        source_ = subscribeWatchEvents(kind, reason);
        if (!source_) {
            platform::debugOutput(("watch: " + reason + "; comparing listings once a second").c_str());
        }
        // Subscribed first, listed second: a device that comes in between
        // is in the listing or in a notice, never in neither.
        snapshot_ = type_ == TAVIM_CONNECTION_USB ? attachedUsbDevices() : attachedSerialPorts();
        std::lock_guard<std::mutex> guard(lock_);
        // The thread's own shared_ptr keeps this object alive until run() returns, so the object
        // must already be owned by a shared_ptr here. lock_ is held until thread_ is assigned.
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
        return TAVIM_OK;
    } catch (const std::system_error&) {
        why = "tavim_watch_start: no thread for the watch";
    } catch (...) {
        why = "tavim_watch_start: out of memory";
    }
    source_.reset();
    return TAVIM_E_MEMORY;
}

void DeviceWatch::stop() {
    stopped_ = true;
    std::thread worker;
    {
        // Under lock_ the source cannot be reset by finish() while it is being told to stop.
        // Moving thread_ out leaves it empty, so a later call returns without joining. The join
        // comes after the lock is released, because finish() needs lock_ to end the thread.
        std::lock_guard<std::mutex> guard(lock_);
        if (source_) source_->stop();
        worker = std::move(thread_);
        stopSignal_.notify_all();
    }
    if (!worker.joinable()) return;
    // From inside a callback the thread ends once the callback returns.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
}

void DeviceWatch::run() {
    {
        // start() has stored the thread: a callback's stop() finds it.
        std::lock_guard<std::mutex> guard(lock_);
    }
    const auto finish = [this] {
        std::lock_guard<std::mutex> guard(lock_);
        source_.reset();
    };
    // Without this flag the first listing is only the baseline, and devices already present are
    // not reported.
    if ((flags_ & TAVIM_WATCH_ENUMERATE) != 0) {
        const std::vector<AttachedDevice> present = snapshot_;
        for (const AttachedDevice& device : present) {
            if (!report(device, TAVIM_DEVICE_ARRIVED)) return finish();
        }
    }
    Clock::time_point recheckUntil = Clock::now();
    Clock::time_point nextRecheck = recheckUntil;
    std::vector<platform::DeviceEvent> events;
    while (!stopped_) {
        events.clear();
        const bool rechecking = Clock::now() < recheckUntil;
        bool compare = false;
        if (source_) {
            int timeoutMs = -1;
            if (rechecking) {
                // The cast drops fractions: 249.6 ms left waits 249, so the wait can end just
                // before nextRecheck. Then compare stays false and the loop waits again with the
                // shorter rest, down to 0.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRecheck - Clock::now());
                timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
            try {
                source_->wait(timeoutMs, events);
            } catch (...) {
                // Out of memory while reading notices: the listing still tells.
                events.push_back(platform::DeviceEvent{});
            }
            compare = !events.empty() || (rechecking && Clock::now() >= nextRecheck);
        } else {
            waitForStop(kWatchPollPeriod);
            compare = true;
        }
        if (stopped_) break;
        if (!reportNamedRemovals(events)) break;
        if (!compare) continue;
        if (!compareListings()) break;
        const Clock::time_point now = Clock::now();
        nextRecheck = now + kWatchRecheckPeriod;
        for (const platform::DeviceEvent& event : events) {
            // Checked against the snapshot just renewed. An arrival at 0 ms whose path is not
            // listed is rechecked about every 250 ms until 3000 ms. An arrival without a path
            // cannot be looked up, so it opens the span too.
            if (!event.left && (event.path.empty() || !listed(event.path))) recheckUntil = now + kWatchRecheckSpan;
        }
    }
    finish();
}

bool DeviceWatch::report(const AttachedDevice& device, int event) {
    if (stopped_) return false;
    // The texts point into device, so they hold only while device does. An exception leaves result
    // at 0 and the watch goes on; a nonzero result ends it.
    tavim_device_info info{};
    info.type = type_;
    info.address = device.address.c_str();
    info.path = device.path.c_str();
    info.serial_number = device.serialNumber.c_str();
    info.manufacturer = device.manufacturer.c_str();
    info.product = device.product.c_str();
    info.vendor_id = device.vendorId;
    info.product_id = device.productId;
    int result = 0;
    try {
        result = callback_(&info, event, user_);
    } catch (...) {
        // A host's exception ends at the library's edge.
    }
    if (result != 0) return false;
    return !stopped_;
}

// A removal the system names is reported at once, before the listing: a
// device pulled and plugged back in between two listings would otherwise
// look as if it had never gone.
bool DeviceWatch::reportNamedRemovals(const std::vector<platform::DeviceEvent>& events) {
    for (const platform::DeviceEvent& event : events) {
        if (!event.left || event.path.empty()) continue;
        const auto gone = std::find_if(snapshot_.begin(), snapshot_.end(),
                                       [&](const AttachedDevice& d) { return d.path == event.path; });
        if (gone == snapshot_.end()) continue;
        // Copied first, since erase destroys the entry. With it gone, the next comparison does not
        // report the removal again, and a device already back counts as arrived.
        const AttachedDevice device = *gone;
        snapshot_.erase(gone);
        if (!report(device, TAVIM_DEVICE_LEFT)) return false;
    }
    return true;
}

bool DeviceWatch::compareListings() {
    std::vector<AttachedDevice> now;
    try {
        now = type_ == TAVIM_CONNECTION_USB ? attachedUsbDevices() : attachedSerialPorts();
    } catch (...) {
        // Out of memory: the next notice lists again.
        return true;
    }
    // With A and B before and B and C now, A is reported as left and C as arrived. A listing that
    // failed above leaves snapshot_ as it was, so its changes show up in the next comparison.
    const std::vector<AttachedDevice> before = std::exchange(snapshot_, now);
    // Removals first: a device that changed in place reads as left, then arrived.
    for (const AttachedDevice& device : before) {
        if (!contains(now, device) && !report(device, TAVIM_DEVICE_LEFT)) return false;
    }
    for (const AttachedDevice& device : now) {
        if (!contains(before, device) && !report(device, TAVIM_DEVICE_ARRIVED)) return false;
    }
    return true;
}

bool DeviceWatch::listed(const std::string& path) const {
    return std::any_of(snapshot_.begin(), snapshot_.end(), [&](const AttachedDevice& d) { return d.path == path; });
}

void DeviceWatch::waitForStop(std::chrono::milliseconds span) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate ends the wait at once if stop() came first, and ignores spurious wakeups.
    stopSignal_.wait_for(guard, span, [this] { return stopped_.load(); });
}

}  // namespace tavim

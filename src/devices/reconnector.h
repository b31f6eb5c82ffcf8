#pragma once
// The reconnect of a handle opened with TAVIM_OPEN_RECONNECT: a thread of
// the device's own that, once a lost link has been released and its loss
// reported, calls the attempt (an open of the same address) until one
// succeeds or it is stopped. The first try comes at once, then the waits
// grow from 100 ms, doubling, up to the bound. Given a source of the system's
// device notices, it subscribes for each outage (before the first try, so a
// device that comes after a failed try is told of) and tries as soon as a
// device arrives, the waits starting from the first again (a new node may
// open only a moment after it appears).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/device_events.h"

namespace tavim {

class Reconnector {
public:
    // A subscription to the notices that tell when to try, or null (with
    // none to be had the tries keep to the waits).
    using Notices = std::function<std::unique_ptr<platform::DeviceEventSource>()>;
    static constexpr std::chrono::milliseconds kFirstWait{100};

    // attempt: one try; true once the link is up again (or the handle is
    // closing, so no more tries are wanted). first: the first wait.
    Reconnector(std::chrono::milliseconds bound, std::function<bool()> attempt, Notices notices = {},
                std::chrono::milliseconds first = kFirstWait)
        : bound_(bound), first_(first), attempt_(std::move(attempt)), notices_(std::move(notices)) {}
    // Stops and joins (detaches on its own thread).
    ~Reconnector();
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // Starts the thread; keep is held by it (what the attempt runs on).
    // False when the system gave no thread.
    bool start(std::shared_ptr<void> keep);

    // The two things a try waits for after a loss, in either order: the
    // broken connection is released, and the loss has been reported.
    void linkReleased();
    void lossReported();

    // No try starts after this, a wait in the backoff ends at once. stop
    // also waits for a try in progress, except on the reconnect's own thread.
    void requestStop();
    void stop();
    bool onOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    // Waits up to delay for a stop or, with a subscription, an arrival
    // (arrived set); false once stopped.
    bool pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds delay, bool& arrived);
    bool waitForNotice(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds delay, bool& arrived);

    const std::chrono::milliseconds bound_;
    const std::chrono::milliseconds first_;
    const std::function<bool()> attempt_;
    const Notices notices_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    bool reported_ = false;
    bool stopping_ = false;
    // The outage's subscription; set and cleared by the thread under lock_,
    // stopped by requestStop under it.
    std::unique_ptr<platform::DeviceEventSource> source_;
    std::thread thread_;
};

}  // namespace tavim

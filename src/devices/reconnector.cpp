/*
 * Drives one thread that sleeps until a loss is complete, then calls the attempt with growing
 * waits until it succeeds or a stop comes. lock_ guards the flags and source_, and is released
 * around the attempt, the subscription and the wait for notices, so other threads can signal or
 * stop meanwhile.
 */
#include "devices/reconnector.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tavim {

Reconnector::~Reconnector() {
    requestStop();
    if (!thread_.joinable()) return;
    // A thread cannot join itself. This happens when the keep it holds was the last reference to
    // the owner.
    if (onOwnThread()) thread_.detach();
    else thread_.join();
}

bool Reconnector::start(std::shared_ptr<void> keep) {
    try {
        // keep lives in the thread's callable, so what the attempt uses outlasts run.
        thread_ = std::thread([this, keep = std::move(keep)] { run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Reconnector::linkReleased() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
}

void Reconnector::lossReported() {
    std::lock_guard<std::mutex> hold(lock_);
    reported_ = true;
    changed_.notify_all();
}

void Reconnector::requestStop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    // With a subscription the thread sleeps in the source, not on changed_, so both have to be
    // woken.
    if (source_) source_->stop();
    changed_.notify_all();
}

void Reconnector::stop() {
    requestStop();
    if (thread_.joinable() && !onOwnThread()) thread_.join();
}

bool Reconnector::pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds delay, bool& arrived) {
    arrived = false;
    if (source_) return waitForNotice(hold, delay, arrived);
    changed_.wait_for(hold, delay, [this] { return stopping_; });
    return !stopping_;
}

bool Reconnector::waitForNotice(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds delay, bool& arrived) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + delay;
    std::vector<platform::DeviceEvent> events;
    while (!stopping_) {
        // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return true;
        events.clear();
        hold.unlock();
        try {
            // Only this thread changes source_; requestStop ends the wait.
            source_->wait(static_cast<int>(left.count()), events);
        } catch (...) {
            // Out of memory while reading notices: the waits still tell.
        }
        hold.lock();
        // A removal (the lost device's own, most often) is no reason to try.
        for (const platform::DeviceEvent& event : events) {
            if (!event.left) arrived = true;
        }
        if (arrived) return !stopping_;
    }
    return false;
}

void Reconnector::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Both flags are cleared together afterwards, so one loss starts one round of tries.
        changed_.wait(hold, [this] { return stopping_ || (released_ && reported_); });
        if (stopping_) return;
        released_ = false;
        reported_ = false;
        if (notices_) {
            hold.unlock();
            std::unique_ptr<platform::DeviceEventSource> source;
            try {
                source = notices_();
            } catch (...) {
            }
            hold.lock();
            // A stop during the unlocked subscription found no source_ to end, so it has to be
            // noticed here.
            if (stopping_) return;
            source_ = std::move(source);
        }
        std::chrono::milliseconds wait = first_;
        for (;;) {
            hold.unlock();
            const bool done = attempt_();
            hold.lock();
            if (done || stopping_) break;
            bool arrived = false;
            if (!pause(hold, wait, arrived)) break;
            // With a first wait of 100 ms and a bound of 2000 the waits run 100, 200, 400, 800,
            // 1600, 2000 and stay there.
            wait = arrived ? first_ : std::min(wait * 2, bound_);
        }
        // Up again (or stopping): the notices wait for the next outage.
        source_.reset();
        if (stopping_) return;
    }
}

}  // namespace tavim

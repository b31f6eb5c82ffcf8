/*
 * Collects frames and loss reports from a connection's callback threads and lets a test thread
 * wait for them. The static callbacks find the object through the context pointer that callbacks()
 * fills in, run the action the test has set, and wake the waiting test. One mutex guards all
 * fields, and the getters return copies, so a test can read while callbacks go on. Since the
 * record carries over between tests, reset() comes before new use.
 */
#pragma once
// Records what a connection hands to its callbacks. One process-wide instance
// (events()): a delivery thread may finish its callback after the test that
// caused it has ended, so the record must outlive every test.

#include <tavim/iConnection.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/link_callbacks.h"

namespace tavim::test {

class ConnectionEvents {
public:
    using Bytes = std::vector<uint8_t>;

    void reset() {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.clear();
        lostReports_ = 0;
        lostAddresses_.clear();
        lostReasons_.clear();
        // The actions go as well: they may refer to locals of a test that has ended, and a later
        // callback must not call them.
        onFrame_ = nullptr;
        onLost_ = nullptr;
    }
    // Runs inside the callback, before the event is recorded.
    void whenFrame(std::function<void(iConnection*)> action) {
        std::lock_guard<std::mutex> hold(lock_);
        onFrame_ = std::move(action);
    }
    void whenLost(std::function<void()> action) {
        std::lock_guard<std::mutex> hold(lock_);
        onLost_ = std::move(action);
    }

    static void dataCallback(iConnection* source, uint8_t* data, int length, void* context) {
        auto* self = static_cast<ConnectionEvents*>(context);
        std::function<void(iConnection*)> action;
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            // The action is copied under the lock and run without it, so it may use this object's
            // methods without deadlocking on the mutex, and replacing it meanwhile does no harm to
            // the running copy.
            action = self->onFrame_;
        }
        if (action) action(source);
        std::lock_guard<std::mutex> hold(self->lock_);
        // The bytes are copied after the action, so data must stay readable even if the action
        // closes the connection.
        self->frames_.emplace_back(data, data + length);
        self->changed_.notify_all();
    }
    static void disconnectCallback(const char* address, int reason, void* context) {
        auto* self = static_cast<ConnectionEvents*>(context);
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            action = self->onLost_;
            // The address is copied before the action, so the pointer is not read after it. The
            // count rises only afterwards, so waitLost returns once the action is done.
            self->lostAddresses_.emplace_back(address);
            self->lostReasons_.push_back(reason);
        }
        if (action) action();
        std::lock_guard<std::mutex> hold(self->lock_);
        ++self->lostReports_;
        self->changed_.notify_all();
    }

    // Both callbacks, given with the open the way the link gives them.
    LinkCallbacks callbacks() {
        LinkCallbacks c;
        c.data = &ConnectionEvents::dataCallback;
        // Both contexts are this object, so it must outlive the connection that is given them.
        c.dataContext = this;
        c.lost = &ConnectionEvents::disconnectCallback;
        c.lostContext = this;
        return c;
    }

    bool waitFrames(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> hold(lock_);
        // count is the total since reset(), not the number of new frames: with two recorded,
        // waitFrames(3) waits for one more. False means the limit passed first.
        return changed_.wait_for(hold, limit, [&] { return frames_.size() >= count; });
    }
    bool waitLost(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return lostReports_ >= 1; });
    }
    std::vector<Bytes> frames() {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_;
    }
    int lostReports() {
        std::lock_guard<std::mutex> hold(lock_);
        return lostReports_;
    }
    std::vector<std::string> lostAddresses() {
        std::lock_guard<std::mutex> hold(lock_);
        return lostAddresses_;
    }
    std::vector<int> lostReasons() {
        std::lock_guard<std::mutex> hold(lock_);
        return lostReasons_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> frames_;
    int lostReports_ = 0;
    std::vector<std::string> lostAddresses_;
    std::vector<int> lostReasons_;
    std::function<void(iConnection*)> onFrame_;
    std::function<void()> onLost_;
};

inline ConnectionEvents& events() {
    static ConnectionEvents instance;
    return instance;
}

}  // namespace tavim::test

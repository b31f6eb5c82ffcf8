#pragma once
// LateCallbacks: catches host callbacks that start, or are still running,
// after closeDevice has returned. It hooks the first callback of a delivery
// (data string) and its second (data bytes); the first one dawdles a little,
// so that a delivery caught by a close runs across it.
//
//   LateCallbacks late(events);
//   ... data flowing ...
//   closeDevice();
//   late.closeReturned();
//   EXPECT_FALSE(late.anyWithin(50ms));

#include <atomic>
#include <chrono>
#include <thread>

#include "support/host_events.h"

namespace tavim::test {

class LateCallbacks {
public:
    explicit LateCallbacks(HostEvents& events) : events_(events) {
        events_.onDataString([this](const char*) {
            check();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        events_.onDataBytes([this](const uint8_t*, int) { check(); });
    }
    ~LateCallbacks() {
        events_.onDataString(nullptr);
        events_.onDataBytes(nullptr);
    }
    LateCallbacks(const LateCallbacks&) = delete;
    LateCallbacks& operator=(const LateCallbacks&) = delete;

    void closeReturned() { closed_ = true; }
    // A new round: the device is open again.
    void reopened() { closed_ = false; }
    // True when a callback ran after closeReturned, waiting up to limit for one.
    bool anyWithin(std::chrono::milliseconds limit) const {
        return events_.waitFor([this] { return late_.load() > 0; }, limit);
    }
    int count() const { return late_.load(); }

private:
    void check() {
        if (closed_) ++late_;
    }

    HostEvents& events_;
    std::atomic<bool> closed_{false};
    std::atomic<int> late_{0};
};

}  // namespace tavim::test

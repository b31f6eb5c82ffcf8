#pragma once
// Bounds the delivery threads of one connection that run at once. Each
// received message is handed to the host on a thread of its own; without a
// bound, a burst of thousands of messages starts thousands of threads, the
// process runs out of thread resources and messages are lost. With it, the
// hand-over waits for a free place, the reader stops reading meanwhile, and
// TCP flow control slows the peer: nothing is lost.
//
// Delivery threads hold the gate by shared_ptr, never the connection, so they
// may outlive it.

#include <condition_variable>
#include <mutex>

namespace tavim {

class DeliveryGate {
public:
    static constexpr int kMaxInFlight = 32;

    // Waits for a free place. False when the gate was closed meanwhile (the
    // message is then not delivered, as after the connection's close).
    bool enter() {
        std::unique_lock<std::mutex> hold(lock_);
        freed_.wait(hold, [this] { return inFlight_ < kMaxInFlight || closed_; });
        if (closed_) return false;
        ++inFlight_;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock_);
        --inFlight_;
        freed_.notify_all();
    }
    // Ends every wait at once (a close, which may itself run on a delivery
    // thread that holds a place); open lets messages through again.
    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        freed_.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = false;
    }
    // Waits until no delivery holds a place, or the gate is closed.
    void waitIdleUnlessClosed() {
        std::unique_lock<std::mutex> hold(lock_);
        freed_.wait(hold, [this] { return inFlight_ == 0 || closed_; });
    }
    // Waits until no delivery holds a place.
    void waitIdle() {
        std::unique_lock<std::mutex> hold(lock_);
        freed_.wait(hold, [this] { return inFlight_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable freed_;
    int inFlight_ = 0;
    bool closed_ = false;
};

}  // namespace tavim

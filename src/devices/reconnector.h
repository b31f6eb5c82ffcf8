#pragma once
// The reconnect of a handle opened with TAVIM_OPEN_RECONNECT: a thread of
// the device's own that, once a lost link has been released and its loss
// reported, calls the attempt (an open of the same address) until one
// succeeds or it is stopped. The first try comes at once, then the waits
// grow from 100 ms, doubling, up to the bound.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavim {

class Reconnector {
public:
    // attempt: one try; true once the link is up again (or the handle is
    // closing, so no more tries are wanted).
    Reconnector(std::chrono::milliseconds bound, std::function<bool()> attempt)
        : bound_(bound), attempt_(std::move(attempt)) {}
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
    // Waits up to delay for a stop; false once stopped.
    bool pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds delay);

    const std::chrono::milliseconds bound_;
    const std::function<bool()> attempt_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    bool reported_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavim

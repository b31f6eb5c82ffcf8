#pragma once
// The deliveries of one handle between the transport's thread, which puts
// them in, and the handle's delivery thread or tavim_receive, which take them
// out. Bounded: a put waits while the queue is full, so the transport stops
// reading and nothing is dropped. A wait signal, where one is attached, is
// set while a delivery waits or the link has ended, for a host's event loop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wait_signal.h"

namespace tavim {

class DeliveryQueue {
public:
    DeliveryQueue(std::size_t maxDeliveries, std::size_t maxBytes) : maxDeliveries_(maxDeliveries), maxBytes_(maxBytes) {}

    // The most deliveries that waited at once so far.
    std::size_t peak() const {
        std::lock_guard<std::mutex> hold(lock_);
        return peak_;
    }

    // Waits for room (one delivery always fits an empty queue, whatever its
    // size). False when the queue no longer takes deliveries. The bytes go
    // into a buffer the taker gave back where there is one, so a steady
    // stream allocates nothing here.
    bool put(const uint8_t* bytes, std::size_t length) {
        std::unique_lock<std::mutex> hold(lock_);
        const auto fits = [&] {
            return !accepting_ || items_.empty() || (items_.size() < maxDeliveries_ && bytes_ + length <= maxBytes_);
        };
        if (!fits()) {
            ++putWaiting_;
            room_.wait(hold, fits);
            --putWaiting_;
        }
        if (!accepting_) return false;
        std::vector<uint8_t> buffer;
        if (!spares_.empty()) {
            buffer = std::move(spares_.back());
            spares_.pop_back();
        }
        buffer.assign(bytes, bytes + length);
        items_.push_back(std::move(buffer));
        bytes_ += length;
        if (items_.size() > peak_) peak_ = items_.size();
        updateSignalLocked();
        // Only a taker that waits needs waking: one that is busy finds the
        // delivery when it comes back. Woken after the unlock, so it does not
        // wake only to wait for the lock.
        const bool wake = takeWaiting_ > 0;
        hold.unlock();
        if (wake) arrived_.notify_one();
        return true;
    }

    // No more puts (waiting ones give up); what is queued stays to be taken.
    // With the link ended as well, takers see `ended` once it is empty.
    void stopTaking(bool linkEnded) {
        std::lock_guard<std::mutex> hold(lock_);
        accepting_ = false;
        if (linkEnded) ended_ = true;
        updateSignalLocked();
        room_.notify_all();
        arrived_.notify_all();
    }

    // A reconnected link: puts are taken again. restored: takeAll gives
    // `restored` once, before any delivery put from now on.
    void resume(bool restored) {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        accepting_ = true;
        ended_ = false;
        restored_ = restored;
        updateSignalLocked();
        arrived_.notify_all();
    }

    // The end has been reported; takers wait again (for a reconnect).
    void clearEnded() {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = false;
        updateSignalLocked();
    }

    // Closed for good: queued deliveries are dropped, every wait ends.
    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        accepting_ = false;
        closed_ = true;
        items_.clear();
        bytes_ = 0;
        room_.notify_all();
        arrived_.notify_all();
    }

    enum class Take { delivery, timedOut, ended, closed, tooLarge, restored };

    // Takes the next delivery into out; waits up to timeout (none: no limit).
    // With a capacity given, a larger delivery stays queued (tooLarge, its
    // size in needed).
    Take take(std::vector<uint8_t>& out, std::optional<std::chrono::milliseconds> timeout,
              std::optional<std::size_t> capacity = std::nullopt, std::size_t* needed = nullptr) {
        std::unique_lock<std::mutex> hold(lock_);
        // What out held before is the taker's last delivery: give its buffer
        // back for the next put (a few are kept, the rest freed).
        if (out.capacity() > 0 && out.capacity() <= kSpareCapacity && spares_.size() < kSpares) {
            out.clear();
            spares_.push_back(std::move(out));
        }
        out = std::vector<uint8_t>();
        const auto ready = [&] { return closed_ || !items_.empty() || ended_; };
        if (!ready()) {
            ++takeWaiting_;
            bool arrived = true;
            if (timeout) {
                arrived = arrived_.wait_for(hold, *timeout, ready);
            } else {
                arrived_.wait(hold, ready);
            }
            --takeWaiting_;
            if (!arrived) return Take::timedOut;
        }
        if (closed_) return Take::closed;
        if (items_.empty()) return Take::ended;
        if (capacity && items_.front().size() > *capacity) {
            if (needed != nullptr) *needed = items_.front().size();
            return Take::tooLarge;
        }
        out = std::move(items_.front());
        items_.pop_front();
        bytes_ -= out.size();
        updateSignalLocked();
        const bool wake = putWaiting_ > 0;
        hold.unlock();
        if (wake) room_.notify_all();
        return Take::delivery;
    }

    // The delivery thread's take: every queued delivery at once into batch,
    // waiting without limit for the first. One lock per batch instead of one
    // per delivery keeps the reader and the delivery thread from meeting at
    // the lock for each message. The buffers batch held before are given
    // back for reuse. While a batch is delivered the queue takes a new one,
    // so up to twice its bounds are held.
    Take takeAll(std::deque<std::vector<uint8_t>>& batch) {
        std::unique_lock<std::mutex> hold(lock_);
        for (auto& used : batch) {
            if (spares_.size() >= kSpares) break;
            if (used.capacity() == 0 || used.capacity() > kSpareCapacity) continue;
            used.clear();
            spares_.push_back(std::move(used));
        }
        batch.clear();
        const auto ready = [&] { return closed_ || (!held_ && (!items_.empty() || ended_ || restored_)); };
        if (!ready()) {
            ++takeWaiting_;
            arrived_.wait(hold, ready);
            --takeWaiting_;
        }
        if (closed_) return Take::closed;
        if (restored_) {
            restored_ = false;
            return Take::restored;
        }
        if (items_.empty()) return Take::ended;
        batch.swap(items_);
        bytes_ = 0;
        updateSignalLocked();
        const bool wake = putWaiting_ > 0;
        hold.unlock();
        if (wake) room_.notify_all();
        return Take::delivery;
    }

    // A held queue takes puts but gives nothing to takeAll until release:
    // a handle's callbacks wait until its open has returned to the host.
    void hold() {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = true;
    }
    void release() {
        std::unique_lock<std::mutex> guard(lock_);
        held_ = false;
        guard.unlock();
        arrived_.notify_all();
    }

    // From now on signal (which outlives the queue's use of it) follows the
    // queue: set while a delivery waits or the link has ended.
    void attachSignal(platform::WaitSignal* signal) {
        std::lock_guard<std::mutex> guard(lock_);
        signal_ = signal;
        signalled_ = false;
        signal_->clear();
        updateSignalLocked();
    }

private:
    // Only a change of state costs a system call.
    void updateSignalLocked() {
        if (signal_ == nullptr) return;
        const bool ready = !items_.empty() || ended_;
        if (ready == signalled_) return;
        signalled_ = ready;
        if (ready) signal_->set();
        else signal_->clear();
    }

    const std::size_t maxDeliveries_;
    const std::size_t maxBytes_;
    mutable std::mutex lock_;
    std::condition_variable room_;
    std::condition_variable arrived_;
    static constexpr std::size_t kSpares = 8;                // buffers kept for reuse
    static constexpr std::size_t kSpareCapacity = 64 * 1024;  // larger ones are freed
    std::deque<std::vector<uint8_t>> items_;
    std::vector<std::vector<uint8_t>> spares_;
    std::size_t bytes_ = 0;
    std::size_t peak_ = 0;  // the most deliveries that waited at once
    int takeWaiting_ = 0;  // takers asleep in take
    int putWaiting_ = 0;   // puts asleep for room
    bool accepting_ = true;
    bool ended_ = false;   // the link ended: nothing more will come
    bool closed_ = false;  // the handle is being closed
    bool held_ = false;    // takeAll waits for release
    bool restored_ = false;  // takeAll reports the reconnect next
    platform::WaitSignal* signal_ = nullptr;
    bool signalled_ = false;  // signal_ is set
};

}  // namespace tavim

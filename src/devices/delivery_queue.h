#pragma once
// The deliveries of one handle between the transport's thread, which puts
// them in, and the handle's delivery thread or tavim_receive, which take them
// out. Bounded: a put waits while the queue is full, so the transport stops
// reading and nothing is dropped. A wait signal, where one is attached, is
// set while a delivery waits or the link has ended, for a host's event loop.
//
// A delivery is a view into the block its transport received it in (a batch
// of them goes in with one lock and one wake-up), or a copy of its own for
// transports that hand over one message at a time. The queue holds the
// blocks of at most kPinnedBlocks reads at once: past that, deliveries are
// copied, so a slow taker does not keep a block per message.
//
// A take that finds the queue empty first polls it for up to its spin time
// (see spin_wait.h), without the lock, then sleeps; so does takeAll once a
// send has said a reply is coming. A putter wakes only a taker that sleeps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "devices/spin_wait.h"
#include "platform/wait_signal.h"
#include "transport/frame_block.h"

namespace tavim {

class DeliveryQueue {
public:
    struct Delivery {
        const uint8_t* bytes = nullptr;
        std::size_t length = 0;
        BlockRef block;              // where bytes lie, for a view
        std::vector<uint8_t> owned;  // or the copy they lie in
        bool firstOfBlock = false;   // the first queued view into block
    };
    using Batch = std::vector<Delivery>;
    static constexpr std::size_t kPinnedBlocks = 4;

    using Clock = std::chrono::steady_clock;

    // spin: how long an empty queue's taker polls before it sleeps (0: never).
    DeliveryQueue(std::size_t maxDeliveries, std::size_t maxBytes, std::chrono::microseconds spin = {})
        : maxDeliveries_(maxDeliveries), maxBytes_(maxBytes), spin_(spin) {}

    // Takers asleep now (for tests).
    int sleepingTakers() const {
        std::lock_guard<std::mutex> hold(lock_);
        return takeWaiting_;
    }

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
            return !accepting_ || size() == 0 || (size() < maxDeliveries_ && bytes_ + length <= maxBytes_);
        };
        if (!fits()) {
            ++putWaiting_;
            room_.wait(hold, fits);
            --putWaiting_;
        }
        if (!accepting_) return false;
        copyInLocked(bytes, length);
        changedLocked();
        updateSignalLocked();
        // Only a taker that waits needs waking: one that is busy finds the
        // delivery when it comes back. Woken after the unlock, so it does not
        // wake only to wait for the lock.
        const bool wake = takeWaiting_ > 0;
        hold.unlock();
        if (wake) arrived_.notify_one();
        return true;
    }

    // A batch of views, with one lock and one wake-up while there is room;
    // keep(view) decides which go in (false: taken elsewhere). Waits for
    // room as put does, view by view. False when the queue no longer takes
    // deliveries.
    template <typename Keep>
    bool putBatch(const FrameBatch& batch, Keep&& keep) {
        std::unique_lock<std::mutex> hold(lock_);
        bool added = false;
        for (std::size_t i = 0; i < batch.count; ++i) {
            const FrameView& f = batch.frames[i];
            if (!keep(f)) continue;
            const auto fits = [&] {
                return !accepting_ || size() == 0 || (size() < maxDeliveries_ && bytes_ + f.length <= maxBytes_);
            };
            if (!fits()) {
                // The taker must see what is in before this waits for it.
                if (added) changedLocked();
                updateSignalLocked();
                if (added && takeWaiting_ > 0) arrived_.notify_all();
                added = false;
                ++putWaiting_;
                room_.wait(hold, fits);
                --putWaiting_;
            }
            if (!accepting_) return false;
            const bool newBlock = items_.size() == head_ || items_.back().block.get() != f.block;
            if (f.block == nullptr || (newBlock && pinned_ >= kPinnedBlocks)) {
                copyInLocked(f.bytes, f.length);
            } else {
                Delivery& d = items_.emplace_back();
                d.bytes = f.bytes;
                d.length = f.length;
                d.block = BlockRef(f.block);
                d.firstOfBlock = newBlock;
                if (newBlock) ++pinned_;
                countInLocked(f.length);
            }
            added = true;
        }
        if (added) changedLocked();
        updateSignalLocked();
        const bool wake = added && takeWaiting_ > 0;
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
        changedLocked();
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
        changedLocked();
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
        head_ = 0;
        bytes_ = 0;
        pinned_ = 0;
        changedLocked();
        room_.notify_all();
        arrived_.notify_all();
    }

    enum class Take { delivery, timedOut, ended, closed, tooLarge, restored };

    // Copies the next delivery into buffer (capacity bytes) and its size to
    // *length; waits up to timeout (none: no limit). A larger delivery stays
    // queued (tooLarge, its size in *length).
    Take take(uint8_t* buffer, std::size_t capacity, std::size_t* length,
              std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock<std::mutex> hold(lock_);
        const auto ready = [&] { return closed_ || size() > 0 || ended_; };
        if (!ready()) {
            const Clock::time_point start = Clock::now();
            const Clock::time_point spinEnd = start + spin_;
            // A take that may not wait does not spin either.
            if (!timeout || timeout->count() > 0) {
                spinLocked(hold, ready, timeout && *timeout < spin_ ? start + *timeout : spinEnd);
            }
            bool arrived = ready();
            if (!arrived) {
                ++takeWaiting_;
                if (timeout) {
                    arrived = arrived_.wait_until(hold, start + *timeout, ready);
                } else {
                    arrived_.wait(hold, ready);
                    arrived = true;
                }
                --takeWaiting_;
            }
            if (!arrived) return Take::timedOut;
        }
        if (closed_) return Take::closed;
        if (size() == 0) return Take::ended;
        Delivery& d = items_[head_];
        *length = d.length;
        if (d.length > capacity) return Take::tooLarge;
        if (d.length > 0) std::memcpy(buffer, d.bytes, d.length);
        bytes_ -= d.length;
        releaseLocked(d);
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        }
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
    Take takeAll(Batch& batch) {
        std::unique_lock<std::mutex> hold(lock_);
        for (Delivery& used : batch) {
            used.block.reset();
            spareLocked(used.owned);
        }
        batch.clear();
        const auto ready = [&] { return closed_ || (!held_ && (size() > 0 || ended_ || restored_)); };
        // No spin here: a stream keeps the thread busy anyway, and idle
        // delivery threads of many devices would take the cores from their
        // readers. It spins when a send says a reply is coming (expectSoon).
        while (!ready()) {
            ++takeWaiting_;
            takeAllAsleep_.store(true, std::memory_order_relaxed);
            arrived_.wait(hold, [&] { return ready() || expected_; });
            takeAllAsleep_.store(false, std::memory_order_relaxed);
            --takeWaiting_;
            if (!std::exchange(expected_, false) || ready()) continue;
            // Woken by expectSoon: poll for what is coming.
            spinLocked(hold, ready, Clock::now() + spin_);
        }
        if (closed_) return Take::closed;
        if (restored_) {
            restored_ = false;
            return Take::restored;
        }
        if (size() == 0) return Take::ended;
        if (head_ > 0) items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
        batch.swap(items_);
        bytes_ = 0;
        pinned_ = 0;
        updateSignalLocked();
        const bool wake = putWaiting_ > 0;
        hold.unlock();
        if (wake) room_.notify_all();
        return Take::delivery;
    }

    // A delivery is likely soon (the host has sent a request): a takeAll
    // asleep is woken to spin for it, so the wake-up happens while the
    // request travels, not after the response is in. Costs one atomic load
    // while nobody sleeps in takeAll.
    void expectSoon() {
        if (spin_.count() == 0 || !takeAllAsleep_.load(std::memory_order_relaxed)) return;
        std::unique_lock<std::mutex> hold(lock_);
        if (expected_ || takeWaiting_ == 0) return;
        expected_ = true;
        hold.unlock();
        arrived_.notify_all();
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
        changedLocked();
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
    // Every change a waiting taker may be ready after.
    void changedLocked() { changes_.fetch_add(1, std::memory_order_release); }

    template <typename Ready>
    void spinLocked(std::unique_lock<std::mutex>& hold, const Ready& ready, Clock::time_point until) {
        if (spin_.count() > 0) spinUnlocked(hold, changes_, ready, until);
    }

    // Only a change of state costs a system call.
    void updateSignalLocked() {
        if (signal_ == nullptr) return;
        const bool ready = size() > 0 || ended_;
        if (ready == signalled_) return;
        signalled_ = ready;
        if (ready) signal_->set();
        else signal_->clear();
    }

    std::size_t size() const { return items_.size() - head_; }
    void countInLocked(std::size_t length) {
        bytes_ += length;
        if (size() > peak_) peak_ = size();
    }
    void copyInLocked(const uint8_t* bytes, std::size_t length) {
        Delivery& d = items_.emplace_back();
        if (!spares_.empty()) {
            d.owned = std::move(spares_.back());
            spares_.pop_back();
        }
        d.owned.assign(bytes, bytes + length);
        d.bytes = d.owned.data();
        d.length = length;
        countInLocked(length);
    }
    // A taken delivery's block goes back (once nothing else holds it), its
    // copy's buffer is kept for the next put (a few are, the rest freed).
    void releaseLocked(Delivery& d) {
        if (d.firstOfBlock && pinned_ > 0) --pinned_;
        d.block.reset();
        spareLocked(d.owned);
    }
    void spareLocked(std::vector<uint8_t>& used) {
        if (used.capacity() == 0 || used.capacity() > kSpareCapacity || spares_.size() >= kSpares) return;
        used.clear();
        spares_.push_back(std::move(used));
    }

    const std::size_t maxDeliveries_;
    const std::size_t maxBytes_;
    const std::chrono::microseconds spin_;
    std::atomic<uint64_t> changes_{0};  // counts changedLocked
    mutable std::mutex lock_;
    std::condition_variable room_;
    std::condition_variable arrived_;
    static constexpr std::size_t kSpares = 8;                // buffers kept for reuse
    static constexpr std::size_t kSpareCapacity = 64 * 1024;  // larger ones are freed
    Batch items_;            // from head_ on
    std::size_t head_ = 0;   // the first delivery not yet taken
    std::size_t pinned_ = 0;  // blocks the queued views hold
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
    bool expected_ = false;  // expectSoon woke takeAll to spin
    std::atomic<bool> takeAllAsleep_{false};  // takeAll sleeps: expectSoon may wake it
    platform::WaitSignal* signal_ = nullptr;
    bool signalled_ = false;  // signal_ is set
};

}  // namespace tavim

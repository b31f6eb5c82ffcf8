#pragma once
// The deliveries of one handle between the transport's thread, which puts
// them in, and the handle's delivery thread or tavim_receive, which take them
// out. Bounded: a put waits while the queue is full, so the transport stops
// reading and nothing is dropped. A wait signal, where one is attached, is
// set while a delivery waits or the link has ended, for a host's event loop.
//
// A delivery is a plain view: into the block its transport received it in (a
// batch of them goes in with one lock and one wake-up), or into a block of
// the queue's own that copies are packed into, for transports that hand over
// one message at a time. The queue holds one reference per run of
// deliveries in the same block, not one per delivery. It holds the blocks of
// at most kPinnedBlocks reads at once: past that, deliveries are copied, so
// a slow taker does not keep a block per message.
//
// A take that finds the queue empty first polls it for up to its spin time
// (see spin_wait.h), without the lock, then sleeps; so does takeAll once a
// send has said a reply is coming, and between batches that come closer
// together than the spin time. A putter wakes only a taker that sleeps.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "devices/spin_wait.h"
#include "platform/wait_signal.h"
#include "transport/frame_block.h"

namespace tavim {

class DeliveryQueue {
    // One reference for a run of queued deliveries in the same block.
    struct Pin {
        BlockRef block;
        std::size_t left = 0;  // deliveries of the run not yet taken
        bool counted = false;  // a transport's block, counted against kPinnedBlocks
    };

public:
    // bytes and length; block is where they lie (a transport's, or one of
    // the queue's own for a copy: see isCopy).
    using Delivery = FrameView;
    // What takeAll hands out: the deliveries and the references that keep
    // their bytes, until the next takeAll reuses it.
    class Batch {
    public:
        std::size_t size() const { return items_.size(); }
        bool empty() const { return items_.empty(); }
        const Delivery* data() const { return items_.data(); }
        const Delivery& operator[](std::size_t i) const { return items_[i]; }
        std::vector<Delivery>::const_iterator begin() const { return items_.begin(); }
        std::vector<Delivery>::const_iterator end() const { return items_.end(); }

    private:
        friend class DeliveryQueue;
        std::vector<Delivery> items_;
        std::vector<Pin> pins_;
    };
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
    // size). False when the queue no longer takes deliveries. The bytes are
    // packed into the queue's own blocks, which are reused once every
    // delivery in them is taken, so a steady stream allocates nothing here.
    bool put(const uint8_t* bytes, std::size_t length) {
        std::unique_lock<std::mutex> hold(lock_);
        const auto fits = [&] { return !accepting_ || fitsLocked(length); };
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
    // keep(view) decides which go in (false: taken elsewhere), asked before
    // the lock is taken. The views are made ready outside the lock and go in
    // as many at once as fit; the rest wait for room as put does. False when
    // the queue no longer takes deliveries. One put at a time: a second
    // waits for the first.
    template <typename Keep>
    bool putBatch(const FrameBatch& batch, Keep&& keep) {
        std::lock_guard<std::mutex> putting(putLock_);
        staged_.clear();
        for (std::size_t i = 0; i < batch.count; ++i) {
            if (keep(batch.frames[i])) staged_.push_back(batch.frames[i]);
        }
        return putViews(staged_.data(), staged_.size());
    }
    // The same with every view of the batch. A batch that gives its runs
    // and the vector of its views, put into an empty queue it fits whole,
    // goes in by swapping that vector with the queue's own (empty) one: no
    // view is copied (see FrameBatch).
    bool putBatch(const FrameBatch& batch) {
        std::lock_guard<std::mutex> putting(putLock_);
        return putViews(batch.frames, batch.count, &batch);
    }

    // The view and run slots the queue keeps, taken ones not yet let go
    // included. For tests.
    std::size_t slots() const {
        std::lock_guard<std::mutex> hold(lock_);
        return items_.size() + pins_.size();
    }

    // The delivery lies in a block of the queue's own (a copy), not in its
    // transport's. For tests.
    bool isCopy(const Delivery& d) const {
        std::lock_guard<std::mutex> hold(lock_);
        return copyPool_ != nullptr && d.block != nullptr && d.block->pool == copyPool_;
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
        std::lock_guard<std::mutex> inHand(handLock_);
        std::lock_guard<std::mutex> hold(lock_);
        hand_.clear();
        handHead_ = 0;
        handPins_.clear();
        handPinHead_ = 0;
        settleHandLocked();
        accepting_ = false;
        closed_ = true;
        items_.clear();
        head_ = 0;
        pins_.clear();
        pinHead_ = 0;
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
    //
    // Takes come out of a hand: up to kHandSize deliveries moved out of the
    // queue under one lock and then given out one per take under the hand's
    // own lock, which the putter never takes, so a stream costs the putter
    // and the takers one meeting at the queue's lock per hand. The hand's
    // deliveries still count as queued (bounds, peak, pinned blocks, the
    // wait signal) until the last of them is given out; no take reaches the
    // queue while the hand holds any, so takers get the deliveries in order.
    // A queue is taken from either by take or by takeAll, not both.
    Take take(uint8_t* buffer, std::size_t capacity, std::size_t* length,
              std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock<std::mutex> inHand(handLock_);
        Clock::time_point start{};  // of the first wait: a take from the hand reads no clock
        for (bool waited = false;;) {
            if (handHead_ < hand_.size()) return giveFromHand(inHand, nullptr, buffer, capacity, length);
            std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
            lockPolling(hold);
            if (closed_) return Take::closed;
            if (size() > 0) {
                fillHandLocked();
                return giveFromHand(inHand, &hold, buffer, capacity, length);
            }
            if (ended_) return Take::ended;
            if (!waited) start = Clock::now();
            else if (timeout && Clock::now() >= start + *timeout) return Take::timedOut;
            // Waits without the hand, so a take with a shorter limit is not
            // stuck behind this one.
            inHand.unlock();
            if (!waitForDeliveryLocked(hold, start, timeout)) return Take::timedOut;
            hold.unlock();
            inHand.lock();
            waited = true;
        }
    }

    // take without waiting and only from the hand: true with a delivery in
    // buffer, false (nothing changed) when the hand is empty or its next
    // delivery does not fit. Once it returns it no longer touches the queue,
    // and close waits for it, so a caller may use it without keeping the
    // queue's owner from going.
    bool takeFromHand(uint8_t* buffer, std::size_t capacity, std::size_t* length) {
        std::unique_lock<std::mutex> inHand(handLock_);
        if (handHead_ == hand_.size() || hand_[handHead_].length > capacity) return false;
        return giveFromHand(inHand, nullptr, buffer, capacity, length) == Take::delivery;
    }

    // The delivery thread's take: every queued delivery at once into batch,
    // waiting without limit for the first. One lock per batch instead of one
    // per delivery keeps the reader and the delivery thread from meeting at
    // the lock for each message. The blocks batch held before are let go
    // first, outside the lock. While a batch is delivered the queue takes a
    // new one, so up to twice its bounds are held.
    Take takeAll(Batch& batch) {
        batch.items_.clear();
        batch.pins_.clear();
        std::unique_lock<std::mutex> hold(lock_);
        const auto ready = [&] { return closed_ || (!held_ && (size() > 0 || ended_ || restored_)); };
        // Idle delivery threads of many devices would take the cores from
        // their readers, so it spins only when a send since it last looked
        // says a reply is coming (expectSoon: a host that sends again soon
        // after each reply finds it still polling, no wake-up paid), and once
        // after a batch while batches come closer together than the spin
        // time (one device's fast stream, where waking it for each batch
        // would cost more than the batch), for twice the last gap at most.
        bool polledAfterBatch = false;
        while (!ready()) {
            if (sent_.exchange(false)) {
                spinLocked(hold, ready, Clock::now() + spin_);
                continue;
            }
            if (!polledAfterBatch && spin_.count() > 0 && batchGap_ < spin_) {
                polledAfterBatch = true;
                spinLocked(hold, ready, Clock::now() + std::min<Clock::duration>(spin_, 2 * batchGap_));
                continue;
            }
            const Clock::time_point asleep = Clock::now();
            ++takeWaiting_;
            takeAllAsleep_.store(true);
            // A send that did not see this thread asleep has left sent_ set
            // (both sides store, then load, in one order: one sees the other).
            if (!sent_.load()) arrived_.wait(hold, [&] { return ready() || expected_; });
            takeAllAsleep_.store(false, std::memory_order_relaxed);
            --takeWaiting_;
            expected_ = false;
            batchGap_ = Clock::now() - asleep;
        }
        if (closed_) return Take::closed;
        if (restored_) {
            restored_ = false;
            return Take::restored;
        }
        if (size() == 0) return Take::ended;
        if (head_ > 0) items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
        if (pinHead_ > 0) pins_.erase(pins_.begin(), pins_.begin() + static_cast<std::ptrdiff_t>(pinHead_));
        pinHead_ = 0;
        batch.items_.swap(items_);
        batch.pins_.swap(pins_);
        bytes_ = 0;
        pinned_ = 0;
        updateSignalLocked();
        const bool wake = putWaiting_ > 0;
        hold.unlock();
        if (wake) room_.notify_all();
        return Take::delivery;
    }

    // A delivery is likely soon (the host has sent a request): takeAll
    // polls for it before it sleeps, and one asleep is woken to, so the
    // wake-up happens while the request travels, not after the response is
    // in. Costs an atomic store and load while nobody sleeps in takeAll.
    void expectSoon() {
        if (spin_.count() == 0) return;
        sent_.store(true);
        if (!takeAllAsleep_.load()) return;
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
    // putBatch's work, with putLock_ held; whole: the batch the views are
    // (none: staged views).
    bool putViews(const FrameView* views, std::size_t count, const FrameBatch* whole = nullptr) {
        std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
        lockPolling(hold);
        bool added = false;
        if (whole != nullptr && accepting_ && takeWholeLocked(*whole)) {
            added = true;
            count = 0;
        }
        for (std::size_t i = 0; i < count;) {
            const std::size_t length = views[i].length;
            const auto fits = [&] { return !accepting_ || fitsLocked(length); };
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
            i = spliceLocked(views, count, i);
            added = true;
        }
        if (added) changedLocked();
        updateSignalLocked();
        const bool wake = added && takeWaiting_ > 0;
        hold.unlock();
        if (wake) arrived_.notify_one();
        return true;
    }

    // take's wait for the queue to have something (or end), with the lock
    // held; false when the time ran out first.
    bool waitForDeliveryLocked(std::unique_lock<std::mutex>& hold, Clock::time_point start,
                               std::optional<std::chrono::milliseconds> timeout) {
        const auto ready = [&] { return closed_ || size() > 0 || ended_; };
        if (ready()) return true;
        // A take that may not wait does not spin either.
        if (!timeout || timeout->count() > 0) {
            const Clock::time_point spinEnd = start + spin_;
            spinLocked(hold, ready, timeout && *timeout < spin_ ? start + *timeout : spinEnd);
        }
        if (ready()) return true;
        ++takeWaiting_;
        bool arrived = true;
        if (timeout) {
            arrived = arrived_.wait_until(hold, start + *timeout, ready);
        } else {
            arrived_.wait(hold, ready);
        }
        --takeWaiting_;
        return arrived;
    }

    // Moves the front of the queue, up to kHandSize deliveries, into the
    // empty hand with the references that keep their bytes; they stay
    // counted as queued until settleHandLocked. Both locks held.
    void fillHandLocked() {
        const std::size_t n = std::min(size(), handSize());
        hand_.clear();
        for (std::size_t k = head_; k < head_ + n; ++k) hand_.push_back(items_[k]);
        head_ += n;
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= std::max(kCompactAfter, kCompactRatio * (items_.size() - head_))) {
            // A queue that never runs empty would otherwise grow by every
            // delivery taken; the live ones are moved down once per
            // kCompactRatio times their number taken.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        handHead_ = 0;
        handPins_.clear();
        handPinHead_ = 0;
        for (std::size_t left = n; left > 0;) {
            Pin& p = pins_[pinHead_];
            if (p.left <= left) {
                // The whole run: its reference, and its place among the
                // pinned blocks, go to the hand.
                left -= p.left;
                if (p.counted) ++handPinned_;
                handPins_.push_back(std::move(p));
                if (++pinHead_ == pins_.size()) {
                    pins_.clear();
                    pinHead_ = 0;
                } else if (pinHead_ >= std::max(kCompactAfter, kCompactRatio * (pins_.size() - pinHead_))) {
                    pins_.erase(pins_.begin(), pins_.begin() + static_cast<std::ptrdiff_t>(pinHead_));
                    pinHead_ = 0;
                }
            } else {
                // Part of a run: the hand holds the block too; the queue's
                // run keeps counting it.
                handPins_.push_back(Pin{p.block, left, false});
                p.left -= left;
                left = 0;
            }
        }
        for (std::size_t i = 0; i < n; ++i) handBytes_ += hand_[i].length;
        handQueued_ = n;
    }

    // The hand is given out: its deliveries no longer count as queued.
    void settleHandLocked() {
        if (handQueued_ > 0) changedLocked();
        bytes_ -= handBytes_;
        pinned_ -= std::min(pinned_, handPinned_);
        handBytes_ = 0;
        handPinned_ = 0;
        handQueued_ = 0;
        handGiven_.store(0, std::memory_order_relaxed);
        handGivenBytes_.store(0, std::memory_order_relaxed);
    }

    // The next delivery of the hand into buffer; the hand's lock held, and
    // the queue's where held is not null (both given back by the caller's
    // locks). The last one settles the hand under the queue's lock and wakes
    // a put that waits for the room.
    Take giveFromHand(std::unique_lock<std::mutex>& inHand, std::unique_lock<std::mutex>* held, uint8_t* buffer,
                      std::size_t capacity, std::size_t* length) {
        const Delivery d = hand_[handHead_];
        *length = d.length;
        if (d.length > capacity) return Take::tooLarge;
        if (d.length > 0) std::memcpy(buffer, d.bytes, d.length);
        // Only this thread writes them (the hand's lock held); a putter may
        // read them a little late, which only makes the queue look fuller.
        handGiven_.store(handGiven_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        handGivenBytes_.store(handGivenBytes_.load(std::memory_order_relaxed) + d.length, std::memory_order_relaxed);
        Pin& p = handPins_[handPinHead_];
        if (--p.left == 0) {
            p.block.reset();
            ++handPinHead_;
        }
        if (++handHead_ < hand_.size()) return Take::delivery;
        hand_.clear();
        handHead_ = 0;
        handPins_.clear();
        handPinHead_ = 0;
        std::unique_lock<std::mutex> own(lock_, std::defer_lock);
        if (held == nullptr) lockPolling(own);
        settleHandLocked();
        updateSignalLocked();
        const bool wake = putWaiting_ > 0 && roomToWakeLocked();
        if (held != nullptr) held->unlock();
        else own.unlock();
        // Before the hand is let go: takeFromHand's caller touches nothing
        // of the queue after that.
        if (wake) room_.notify_all();
        inHand.unlock();
        return Take::delivery;
    }
    std::size_t handSize() const { return std::clamp<std::size_t>(maxDeliveries_ / 4, 1, kHandSize); }

    // Every change a waiting taker may be ready after.
    void changedLocked() { changes_.fetch_add(1, std::memory_order_release); }

    template <typename Ready>
    void spinLocked(std::unique_lock<std::mutex>& hold, const Ready& ready, Clock::time_point until) {
        if (spin_.count() > 0) spinUnlocked(hold, changes_, ready, until);
    }

    // Only a change of state costs a system call.
    void updateSignalLocked() {
        if (signal_ == nullptr) return;
        const bool ready = queuedLocked() > 0 || ended_;
        if (ready == signalled_) return;
        signalled_ = ready;
        if (ready) signal_->set();
        else signal_->clear();
    }

    std::size_t size() const { return items_.size() - head_; }
    // What counts against the bounds: the queue and what the hand has not
    // given out yet.
    std::size_t queuedLocked() const { return size() + handQueued_ - handGiven_.load(std::memory_order_relaxed); }
    std::size_t bytesLocked() const { return bytes_ - handGivenBytes_.load(std::memory_order_relaxed); }
    bool fitsLocked(std::size_t length) const {
        const std::size_t queued = queuedLocked();
        return queued == 0 || (queued < maxDeliveries_ && bytesLocked() + length <= maxBytes_);
    }
    // A put that waits for room is woken once half the bounds are free (or
    // the queue is empty), not for every delivery taken: it then puts many
    // at once instead of meeting the taker at the lock for each.
    bool roomToWakeLocked() const {
        const std::size_t queued = queuedLocked();
        return queued == 0 || (queued <= maxDeliveries_ / 2 && bytesLocked() <= maxBytes_ / 2);
    }
    void countInLocked(std::size_t bytes) {
        bytes_ += bytes;
        if (queuedLocked() > peak_) peak_ = queuedLocked();
    }
    // The run the last queued delivery belongs to, if it lies in block.
    bool extendsLastRunLocked(const FrameBlock* block) const {
        return pinHead_ < pins_.size() && pins_.back().block.get() == block;
    }

    // The whole batch by a swap of its vector, when the queue is empty and
    // the batch fits in the bounds and the pinned blocks as it is; false
    // (nothing changed) otherwise.
    bool takeWholeLocked(const FrameBatch& batch) {
        if (batch.owner == nullptr || batch.runs == nullptr || batch.count == 0) return false;
        if (size() > 0 || pinHead_ != pins_.size()) return false;
        if (batch.owner->data() != batch.frames || batch.owner->size() != batch.count) return false;
        std::size_t views = 0, bytes = 0, blocks = 0;
        for (std::size_t r = 0; r < batch.runCount; ++r) {
            const FrameRun& run = batch.runs[r];
            if (run.count == 0) continue;
            if (run.block == nullptr) return false;
            views += run.count;
            bytes += run.bytes;
            ++blocks;
        }
        if (views != batch.count) return false;
        if (queuedLocked() + views > maxDeliveries_ || bytesLocked() + bytes > maxBytes_ ||
            pinned_ + blocks > kPinnedBlocks) {
            return false;
        }
        items_.clear();
        head_ = 0;
        pins_.clear();
        pinHead_ = 0;
        pins_.reserve(blocks);
        for (std::size_t r = 0; r < batch.runCount; ++r) {
            const FrameRun& run = batch.runs[r];
            if (run.count > 0) pins_.push_back(Pin{BlockRef(run.block), run.count, true});
        }
        pinned_ += blocks;
        // The empty vector given back leaves with the room of the largest
        // one seen here: with the few vectors going round between the frame
        // queue and this one all at that room, a put no longer outgrows one
        // and moves its views.
        viewRoom_ = std::max({viewRoom_, items_.capacity(), batch.owner->capacity()});
        items_.reserve(viewRoom_);  // empty: nothing moves
        items_.swap(*batch.owner);
        countInLocked(bytes);
        return true;
    }

    // Puts views from `from` on, as many as fit (at least one), a run of
    // views into one block at a time; returns where it stopped.
    std::size_t spliceLocked(const FrameView* views, std::size_t n, std::size_t from) {
        std::size_t i = from;
        const std::size_t queuedBefore = queuedLocked();  // copies below add to items_ as they go
        const std::size_t bytesBefore = bytesLocked();
        std::size_t added = 0, addedBytes = 0;
        while (i < n) {
            FrameBlock* block = views[i].block;
            // The run of views into this block that still fits.
            std::size_t end = i, runBytes = 0;
            while (end < n && views[end].block == block) {
                const std::size_t queued = queuedBefore + added + (end - i);
                const std::size_t length = views[end].length;
                if (queued > 0 && (queued >= maxDeliveries_ || bytesBefore + addedBytes + runBytes + length > maxBytes_)) break;
                runBytes += length;
                ++end;
            }
            if (end == i) break;
            const bool newRun = !extendsLastRunLocked(block);
            if (block == nullptr || (newRun && pinned_ >= kPinnedBlocks)) {
                // No block, or past the pinned blocks: copies, within the
                // bounds counted above.
                for (std::size_t k = i; k < end; ++k) copyBytesLocked(views[k].bytes, views[k].length);
            } else {
                if (newRun) {
                    pins_.push_back(Pin{BlockRef(block), 0, true});
                    ++pinned_;
                }
                pins_.back().left += end - i;
                for (std::size_t k = i; k < end; ++k) items_.push_back(views[k]);
            }
            added += end - i;
            addedBytes += runBytes;
            i = end;
            if (end < n && views[end].block == block) break;  // the bound stopped the run
        }
        countInLocked(addedBytes);
        return i;
    }

    void copyInLocked(const uint8_t* bytes, std::size_t length) {
        copyBytesLocked(bytes, length);
        countInLocked(length);
    }
    // A copy into the queue's current block (a fresh one when it has no
    // room; the current one again from its start once nothing points into
    // it), queued as a view into it. Does not count the bytes in.
    void copyBytesLocked(const uint8_t* bytes, std::size_t length) {
        if (copyBlock_ && copyBlock_.sole()) copyUsed_ = 0;
        if (!copyBlock_ || copyBlock_.size() - copyUsed_ < length) {
            if (copyPool_ == nullptr) copyPool_ = BlockPool::make(kCopyBlockSize, kCopyBlocksKept);
            copyBlock_ = copyPool_->take(std::max(length, kCopyBlockSize));
            copyUsed_ = 0;
        }
        uint8_t* at = copyBlock_.data() + copyUsed_;
        if (length > 0) std::memcpy(at, bytes, length);
        copyUsed_ += length;
        if (!extendsLastRunLocked(copyBlock_.get())) pins_.push_back(Pin{copyBlock_, 0, false});
        ++pins_.back().left;
        items_.push_back(Delivery{at, length, copyBlock_.get()});
    }

    const std::size_t maxDeliveries_;
    const std::size_t maxBytes_;
    const std::chrono::microseconds spin_;
    std::atomic<uint64_t> changes_{0};  // counts changedLocked
    mutable std::mutex lock_;
    std::condition_variable room_;
    std::condition_variable arrived_;
    static constexpr std::size_t kCopyBlockSize = 16 * 1024;  // a longer copy gets a block of its own
    static constexpr std::size_t kCopyBlocksKept = 2;
    std::vector<Delivery> items_;  // from head_ on
    std::size_t viewRoom_ = 0;     // the largest capacity of a view vector takeWholeLocked has seen
    std::size_t head_ = 0;         // the first delivery not yet taken
    std::vector<Pin> pins_;        // the runs of items_, from pinHead_ on
    std::size_t pinHead_ = 0;
    std::size_t pinned_ = 0;  // transports' blocks the queued views hold
    std::shared_ptr<BlockPool> copyPool_;  // made with the first copy
    BlockRef copyBlock_;                   // where the next copy goes
    std::size_t copyUsed_ = 0;
    // Taken slots at the front of items_ / pins_ past which a take moves the
    // live ones down: at least kCompactAfter, and kCompactRatio times the
    // live ones (a slot is 24-32 bytes, so a device's queue keeps at most a
    // few hundred KiB of them).
    static constexpr std::size_t kCompactAfter = 4096;
    static constexpr std::size_t kCompactRatio = 16;
    // take's hand (see take), under handLock_, which is taken before lock_.
    static constexpr std::size_t kHandSize = 64;
    std::mutex handLock_;
    std::vector<Delivery> hand_;  // from handHead_ on
    std::size_t handHead_ = 0;
    std::vector<Pin> handPins_;  // the runs of hand_, from handPinHead_ on
    std::size_t handPinHead_ = 0;
    // What the hand still counts as queued; under lock_.
    std::size_t handQueued_ = 0;
    std::size_t handBytes_ = 0;
    std::size_t handPinned_ = 0;
    // Of those, given out since the hand was filled; written under handLock_.
    std::atomic<std::size_t> handGiven_{0};
    std::atomic<std::size_t> handGivenBytes_{0};
    // putBatch's views, made ready before the lock; under putLock_.
    std::mutex putLock_;
    std::vector<FrameView> staged_;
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
    std::atomic<bool> sent_{false};           // expectSoon since takeAll last looked
    // How long takeAll last slept before a batch came (none yet: never spins
    // after a batch).
    Clock::duration batchGap_ = Clock::duration::max();
    platform::WaitSignal* signal_ = nullptr;
    bool signalled_ = false;  // signal_ is set
};

}  // namespace tavim

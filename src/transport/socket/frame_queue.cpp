#include "transport/socket/frame_queue.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/debug_output.h"

namespace tavim {

namespace {
constexpr uint8_t kMessageStart = 0xC0;
constexpr uint8_t kTrailingHeader = 0xC3;
constexpr uint8_t kPayload = 0xC4;
constexpr uint8_t kStructuredPayload = 0xE0;
}  // namespace

framequeue::framequeue(FrameHandler handler, std::chrono::milliseconds idleDelay)
    : handler_(std::move(handler)), idleDelay_(idleDelay) {}

framequeue::~framequeue() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) timer_.join();
}

void framequeue::appendBytes(const uint8_t* bytes, int count) {
    if (bytes == nullptr || count <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    ++appends_;
    std::size_t left = static_cast<std::size_t>(count);
    while (left > 0) {
        const std::size_t room = kCapacity - heldLocked();
        if (room == 0) {
            makeRoomLocked();
            continue;
        }
        const std::size_t n = std::min(room, left);
        const std::size_t first = std::min(n, kRingSize - tail_);
        std::memcpy(ring_.data() + tail_, bytes, first);
        std::memcpy(ring_.data(), bytes + first, n - first);
        tail_ = (tail_ + n) % kRingSize;
        bytes += n;
        left -= n;
    }
}

void framequeue::extractFrames() {
    std::lock_guard<std::mutex> hold(lock_);
    if (extractLocked(false)) scheduleIdlePassLocked();
}

void framequeue::runIdlePass() {
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = false;
    extractLocked(true);
    head_ = tail_ = 0;  // an unfinished message or noise is over now
}

void framequeue::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = false;
    head_ = tail_ = 0;
}

std::size_t framequeue::heldBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return heldLocked();
}

uint64_t framequeue::idlePassesDue() {
    std::lock_guard<std::mutex> hold(lock_);
    return passesDue_;
}

long framequeue::frameEndLocked(bool acceptPartial) const {
    const std::size_t n = heldLocked();
    std::size_t p = 0;  // the tag of the current element
    for (;;) {
        const uint8_t tag = at(p);
        std::size_t last = p + 1;  // the last length byte
        if (last >= n) return -1;
        const uint8_t first = at(last);
        uint32_t length = first;
        if (first >= 0x80) {
            // Long form: the low 7 bits count the length bytes that follow,
            // most significant first. More than four shift the earlier ones
            // out; a count with the top bit set reads as 0.
            const std::size_t k = first & 0x7Fu;
            if (last + k >= n) return -1;
            uint32_t value = 0;
            for (std::size_t j = 1; j <= k; ++j) value = (value << 8) | at(last + j);
            last += k;
            length = value >= 0x80000000u ? 0 : value;
        }
        if (length > n - 1 - last) return -1;  // the value has not fully arrived
        const std::size_t end = last + length;
        if (tag == kPayload || tag == kStructuredPayload) return static_cast<long>(end);
        const std::size_t next = end + 1;
        if (next < n) {
            if (at(next) == kMessageStart) return static_cast<long>(end);
            p = next;
            continue;
        }
        // A message without a payload element ends with its C3 element, but
        // only an idle stream shows that nothing more belongs to it.
        return acceptPartial && tag == kTrailingHeader ? static_cast<long>(end) : -1;
    }
}

bool framequeue::extractLocked(bool acceptPartial) {
    for (;;) {
        const std::size_t n = heldLocked();
        std::size_t start = 0;
        while (start < n && at(start) != kMessageStart) ++start;
        dropFront(start);  // bytes before a C0 never belong to a message
        if (start == n) return false;
        const long end = frameEndLocked(acceptPartial);
        if (end < 0) return true;
        const std::size_t size = static_cast<std::size_t>(end) + 1;
        std::vector<uint8_t> frame(size);
        const std::size_t first = std::min(size, kRingSize - head_);
        std::memcpy(frame.data(), ring_.data() + head_, first);
        std::memcpy(frame.data() + first, ring_.data(), size - first);
        dropFront(size);  // consumed before the handler runs, even if it throws
        if (handler_) handler_(std::move(frame));
    }
}

void framequeue::makeRoomLocked() {
    extractLocked(false);
    const std::size_t n = heldLocked();
    if (n < kCapacity) return;
    // Full, and the front is one unfinished message longer than the ring:
    // it can never be delivered. Drop it and go on from the next C0.
    std::size_t next = 1;
    while (next < n && at(next) != kMessageStart) ++next;
    dropFront(next);
    platform::debugOutput(("framequeue: ring full, dropped " + std::to_string(next) + " bytes").c_str());
}

void framequeue::scheduleIdlePassLocked() {
    if (idleDelay_.count() <= 0 || stopping_) return;
    armed_ = true;
    armedAppends_ = appends_;
    deadline_ = std::chrono::steady_clock::now() + idleDelay_;
    if (!timer_.joinable()) {
        try {
            timer_ = std::thread(&framequeue::timerLoop, this);
        } catch (const std::system_error&) {
            armed_ = false;  // no thread to be had: the message waits for more bytes
            platform::debugOutput("framequeue: cannot start the idle timer");
            return;
        }
    }
    timerWake_.notify_all();
}

void framequeue::timerLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        if (!armed_) {
            timerWake_.wait(hold);
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline_) {
            timerWake_.wait_until(hold, deadline_);
            continue;
        }
        armed_ = false;
        ++passesDue_;
        // Bytes that came after the pass was scheduled make the stream busy:
        // the extraction that followed them decides (and schedules) anew.
        if (appends_ != armedAppends_) continue;
        try {
            extractLocked(true);
        } catch (...) {
            // A handler's fault ends this pass, not the timer.
        }
        head_ = tail_ = 0;
    }
}

}  // namespace tavim

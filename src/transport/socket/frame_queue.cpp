#include "transport/socket/frame_queue.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "platform/debug_output.h"

namespace tavim {

namespace {
constexpr uint8_t kMessageStart = 0xC0;
constexpr uint8_t kTrailingHeader = 0xC3;
constexpr uint8_t kPayload = 0xC4;
constexpr uint8_t kStructuredPayload = 0xE0;
// The most length bytes of the long form that the codec reads.
constexpr std::size_t kMostLengthBytes = 4;

bool isPayload(uint8_t tag) { return tag == kPayload || tag == kStructuredPayload; }

// The size of the whole message at p[0..n) (p[0] is its C0) when it has the
// usual shape: lengths of at most four length bytes, ending with its payload
// element or just before the next C0, all within n. Else 0, and the general
// walk (frameEndLocked) decides: unfinished, too long, a trailing C3 at an
// idle pass. Where this gives a size, frameEndLocked gives the same; the
// caller keeps n within kMaxMessageSize, so the limit holds without a test
// of its own.
std::size_t usualFrameSize(const uint8_t* p, std::size_t n) {
    std::size_t at = 0;  // the tag of the current element
    for (;;) {
        std::size_t last = at + 1;  // the last length byte
        if (last >= n) return 0;
        const uint8_t tag = p[at];
        std::size_t length = p[last];
        if (length >= 0x80) {
            const std::size_t k = length & 0x7Fu;
            if (k > kMostLengthBytes || last + k >= n) return 0;
            uint32_t value = 0;
            for (std::size_t j = 1; j <= k; ++j) value = (value << 8) | p[last + j];
            last += k;
            length = value >= 0x80000000u ? 0 : value;
        }
        const std::size_t end = last + length;  // the element's last byte
        if (end >= n) return 0;
        if (isPayload(tag) || (end + 1 < n && p[end + 1] == kMessageStart)) return end + 1;
        at = end + 1;
    }
}
}  // namespace

framequeue::framequeue(BatchHandler handler, std::chrono::milliseconds idleDelay, IdleTimer timer)
    : handler_(std::move(handler)), idleDelay_(idleDelay), idleTimer_(timer) {}

framequeue::framequeue(FrameHandler handler, std::chrono::milliseconds idleDelay, IdleTimer timer)
    : idleDelay_(idleDelay), idleTimer_(timer) {
    if (!handler) return;
    handler_ = [this, each = std::move(handler)](const FrameBatch& batch) {
        // A clear from inside the handler takes what was found but not yet
        // handed out with it.
        const uint64_t clears = clears_.load(std::memory_order_acquire);
        std::exception_ptr thrown;
        for (std::size_t i = 0; i < batch.count; ++i) {
            if (clears_.load(std::memory_order_acquire) != clears) break;
            const FrameView& f = batch.frames[i];
            try {
                each(std::vector<uint8_t>(f.bytes, f.bytes + f.length));
            } catch (...) {
                if (!thrown) thrown = std::current_exception();
            }
        }
        if (thrown) std::rethrow_exception(thrown);
    };
}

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
    std::lock_guard<std::mutex> out(handOut_);
    std::unique_lock<std::mutex> hold(lock_);
    ++appends_;
    std::size_t left = static_cast<std::size_t>(count);
    while (left > 0) {
        if (skip_ == Skip::value && heldLocked() == 0) {
            // Part of a message that is skipped: never held, however long.
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, skipLeft_));
            skipLeft_ -= n;
            bytes += n;
            left -= n;
            if (skipLeft_ == 0) skip_ = skipEndsMessage_ ? Skip::none : Skip::element;
            continue;
        }
        if (tail_ == cap()) {
            if (head_ > 0) {
                compactLocked(cap());  // room at the front
            } else {
                makeRoomLocked();
            }
            continue;
        }
        const std::size_t n = std::min(cap() - tail_, left);
        std::memcpy(buf() + tail_, bytes, n);
        tail_ += n;
        bytes += n;
        left -= n;
    }
    handOutReady(hold);  // what making room found
}

std::pair<uint8_t*, std::size_t> framequeue::receiveRoom(std::size_t least, std::size_t most) {
    std::unique_lock<std::mutex> hold(lock_);
    least = std::max<std::size_t>(least, 1);
    while (cap() - tail_ < least) {
        if (head_ > 0) {
            compactLocked(cap());
        } else if (cap() < kMaxBufferSize) {
            // One unfinished message fills the buffer from its front.
            compactLocked(std::min(2 * cap(), kMaxBufferSize));
        } else if (tail_ < cap()) {
            break;  // at the largest size, what is left is all there is
        } else {
            dropFrontMessageLocked();  // as makeRoomLocked does
        }
    }
    const std::size_t room = cap() - tail_;
    const std::pair<uint8_t*, std::size_t> given{buf() + tail_, std::min(room, most)};
    if (dropped_.empty()) return given;
    // A message dropped to make room is reported with the lock released;
    // handOut_ comes before lock_.
    hold.unlock();
    std::lock_guard<std::mutex> out(handOut_);
    hold.lock();
    handOutReady(hold);
    return given;
}

void framequeue::received(std::size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    ++appends_;
    tail_ += std::min(count, cap() - tail_);
}

void framequeue::extractFrames() {
    std::lock_guard<std::mutex> out(handOut_);
    std::unique_lock<std::mutex> hold(lock_);
    if (extractLocked(false)) scheduleIdlePassLocked();
    handOutReady(hold);
}

void framequeue::runIdlePass() {
    std::lock_guard<std::mutex> out(handOut_);
    std::unique_lock<std::mutex> hold(lock_);
    armed_ = false;
    extractLocked(true);
    discarded(Discard::unfinished, heldLocked());
    emptyLocked();  // an unfinished message or noise is over now
    handOutReady(hold);
}

void framequeue::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = false;
    ready_.clear();
    readyBlocks_.clear();
    readyRuns_.clear();
    clears_.fetch_add(1, std::memory_order_acq_rel);
    emptyLocked();
}

void framequeue::handOutReady(std::unique_lock<std::mutex>& hold) {
    if (ready_.empty() && dropped_.empty()) return;
    out_.swap(ready_);
    outBlocks_.swap(readyBlocks_);
    outRuns_.swap(readyRuns_);
    outDropped_.swap(dropped_);
    hold.unlock();
    // The batch's blocks are let go and the lock is taken back, a handler
    // that throws among it.
    struct Done {
        framequeue& queue;
        std::unique_lock<std::mutex>& hold;
        ~Done() {
            queue.out_.clear();  // whichever vector the handler left there
            queue.outBlocks_.clear();
            queue.outRuns_.clear();
            queue.outDropped_.clear();
            hold.lock();
        }
    } done{*this, hold};
    if (outDropped_.empty()) {
        if (handler_) handler_(FrameBatch{out_.data(), out_.size(), outRuns_.data(), outRuns_.size(), &out_});
        return;
    }
    // The batch goes out in parts, each discard between the messages it came
    // between. A handler that throws does not keep the rest from going out;
    // a clear from inside one takes the messages not yet handed out.
    const uint64_t clears = clears_.load(std::memory_order_acquire);
    std::exception_ptr thrown;
    std::size_t from = 0;
    auto handOutUpTo = [&](std::size_t to) {
        if (to <= from) return;
        const std::size_t start = from;
        from = to;
        if (!handler_ || clears_.load(std::memory_order_acquire) != clears) return;
        try {
            handler_(FrameBatch{out_.data() + start, to - start});
        } catch (...) {
            if (!thrown) thrown = std::current_exception();
        }
    };
    for (const Dropped& d : outDropped_) {
        handOutUpTo(std::min(d.after, out_.size()));
        try {
            discardHandler_(d.what, d.count);
        } catch (...) {
            if (!thrown) thrown = std::current_exception();
        }
    }
    handOutUpTo(out_.size());
    if (thrown) std::rethrow_exception(thrown);
}

std::size_t framequeue::heldBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return heldLocked();
}

std::size_t framequeue::bufferSize() {
    std::lock_guard<std::mutex> hold(lock_);
    return cap();
}

uint64_t framequeue::idlePassesDue() {
    std::lock_guard<std::mutex> hold(lock_);
    return passesDue_;
}

long framequeue::frameEndLocked(bool acceptPartial) {
    const std::size_t n = heldLocked();
    const uint8_t* const front = buf() + head_;
    std::size_t p = scanned_;  // the tag of the current element
    for (;;) {
        if (p >= kMaxMessageSize) {
            oversizedAt_ = p;
            return kTooLong;
        }
        const uint8_t tag = front[p];
        std::size_t last = p + 1;  // the last length byte
        if (last >= n) return kUnfinished;
        const uint8_t first = front[last];
        uint32_t length = first;
        if (first >= 0x80) {
            // Long form: the low 7 bits count the length bytes that follow,
            // most significant first. More than four shift the earlier ones
            // out; a count with the top bit set reads as 0.
            const std::size_t k = first & 0x7Fu;
            if (last + k >= n) return kUnfinished;
            uint32_t value = 0;
            for (std::size_t j = 1; j <= k; ++j) value = (value << 8) | front[last + j];
            last += k;
            length = value >= 0x80000000u ? 0 : value;
        }
        const std::size_t end = last + length;
        if (end >= kMaxMessageSize) {  // known before the value arrives
            oversizedAt_ = p;
            return kTooLong;
        }
        if (end >= n) return kUnfinished;             // the value has not fully arrived
        if (tag == kPayload || tag == kStructuredPayload) return static_cast<long>(end);
        const std::size_t next = end + 1;
        if (next < n) {
            if (front[next] == kMessageStart) return static_cast<long>(end);
            p = next;
            scanned_ = next;  // what came before cannot change: not read again
            continue;
        }
        // A message without a payload element ends with its C3 element, but
        // only an idle stream shows that nothing more belongs to it.
        return acceptPartial && tag == kTrailingHeader ? static_cast<long>(end) : kUnfinished;
    }
}

bool framequeue::extractLocked(bool acceptPartial) {
    for (;;) {
        if (!skipLocked()) {
            shrinkLocked();
            return true;
        }
        cutUsualLocked();
        const std::size_t n = heldLocked();
        const uint8_t* front = buf() + head_;
        const void* c0 = n == 0 ? nullptr : std::memchr(front, kMessageStart, n);
        const std::size_t start = c0 == nullptr ? n : static_cast<std::size_t>(static_cast<const uint8_t*>(c0) - front);
        discarded(Discard::beforeStart, start);
        dropFront(start);  // bytes before a C0 never belong to a message
        if (start == n) break;
        const long end = frameEndLocked(acceptPartial);
        if (end == kUnfinished) {
            shrinkLocked();
            return true;
        }
        if (end == kTooLong) {
            startSkipLocked();
            continue;
        }
        const std::size_t size = static_cast<std::size_t>(end) + 1;
        // Handed out in place: the block is held until the batch is out, so
        // nothing writes over the message meanwhile.
        FrameRun& run = runOfBlockLocked();
        ready_.push_back(FrameView{buf() + head_, size, block_.get()});
        ++run.count;
        run.bytes += size;
        dropFront(size);
    }
    shrinkLocked();
    return false;
}

void framequeue::cutUsualLocked() {
    const uint8_t* const base = buf();
    std::size_t h = head_;
    const std::size_t t = tail_;
    if (h == t || base[h] != kMessageStart) return;
    std::size_t size = usualFrameSize(base + h, std::min(t - h, kMaxMessageSize));
    if (size == 0) return;
    FrameBlock* const block = block_.get();
    scanned_ = 0;
    FrameRun& run = runOfBlockLocked();
    // What was cut goes on the block's run, also when a push throws.
    std::size_t cut = 0;
    struct Note {
        FrameRun& run;
        const std::size_t& cut;
        const std::size_t& head;
        const std::size_t from;
        ~Note() {
            run.count += cut;
            run.bytes += head - from;
        }
    } const note{run, cut, head_, h};
    for (;;) {
        ready_.push_back(FrameView{base + h, size, block});
        ++cut;
        h += size;
        head_ = h;  // a push that throws leaves the queue as far as it got
        if (h == t || base[h] != kMessageStart) return;
        size = usualFrameSize(base + h, std::min(t - h, kMaxMessageSize));
        if (size == 0) return;
    }
}

FrameRun& framequeue::runOfBlockLocked() {
    if (readyRuns_.empty() || readyRuns_.back().block != block_.get()) {
        readyRuns_.reserve(readyRuns_.size() + 1);  // both or neither
        readyBlocks_.push_back(block_);
        readyRuns_.push_back(FrameRun{block_.get(), 0, 0});
    }
    return readyRuns_.back();
}

void framequeue::dropFrontMessageLocked() {
    const std::size_t n = heldLocked();
    std::size_t next = 1;
    while (next < n && at(next) != kMessageStart) ++next;
    dropFront(next);
    if (discardHandler_) {
        discarded(Discard::tooLong, next);
        return;
    }
    platform::debugOutput(("framequeue: message longer than " + std::to_string(kMaxMessageSize) + " bytes, dropped " +
                           std::to_string(next) + " bytes")
                              .c_str());
}

void framequeue::startSkipLocked() {
    const std::size_t p = oversizedAt_;
    // A long-form length with more length bytes than the codec reads is noise
    // that happens to follow a C0, not the announcement of a message.
    if (p + 1 < heldLocked() && at(p + 1) >= 0x80 && (at(p + 1) & 0x7Fu) > kMostLengthBytes) {
        dropFrontMessageLocked();
        return;
    }
    platform::debugOutput(("framequeue: message longer than " + std::to_string(kMaxMessageSize) +
                           " bytes, skipped whole as its lengths announce")
                              .c_str());
    // The elements before p are the message's; from p on it is skipped as
    // its lengths go.
    dropFront(p);
    skip_ = Skip::element;
    skipFirst_ = true;
    skipEndsMessage_ = false;
}

bool framequeue::skipLocked() {
    while (skip_ != Skip::none) {
        const std::size_t n = heldLocked();
        if (skip_ == Skip::value) {
            const std::size_t gone = static_cast<std::size_t>(std::min<uint64_t>(n, skipLeft_));
            dropFront(gone);
            skipLeft_ -= gone;
            if (skipLeft_ > 0) return false;
            skip_ = skipEndsMessage_ ? Skip::none : Skip::element;
            continue;
        }
        if (n == 0) return false;
        // After an element of the skipped message, a C0 starts the next one.
        if (!skipFirst_ && at(0) == kMessageStart) {
            skip_ = Skip::none;
            break;
        }
        if (n < 2) return false;
        const uint8_t tag = at(0);
        const uint8_t form = at(1);
        std::size_t header = 2;
        uint64_t length = form;
        if (form >= 0x80) {
            const std::size_t k = form & 0x7Fu;
            if (k > kMostLengthBytes) {
                // The bytes no longer go on as elements: the announcement was
                // wrong after all. Framing resumes at the next C0 from here.
                skip_ = Skip::none;
                break;
            }
            if (n < 2 + k) return false;
            uint32_t value = 0;
            for (std::size_t j = 0; j < k; ++j) value = (value << 8) | at(2 + j);
            header += k;
            length = value >= 0x80000000u ? 0 : value;  // as frameEndLocked reads it
        }
        dropFront(header);
        skip_ = Skip::value;
        skipLeft_ = length;
        skipEndsMessage_ = isPayload(tag);
        skipFirst_ = false;
    }
    return true;
}

void framequeue::makeRoomLocked() {
    extractLocked(false);
    if (heldLocked() < cap()) {
        if (head_ > 0) compactLocked(cap());
        return;
    }
    // Full from the start, and the front is one unfinished message.
    if (cap() < kMaxBufferSize) {
        compactLocked(std::min(2 * cap(), kMaxBufferSize));
        return;
    }
    // A message longer than the limit shows that before the buffer is full
    // at its largest; this keeps the queue consistent should one not.
    dropFrontMessageLocked();
}

void framequeue::compactLocked(std::size_t newSize) {
    const std::size_t n = heldLocked();
    if (newSize == cap() && block_.sole()) {
        if (head_ > 0) std::memmove(buf(), buf() + head_, n);
    } else {
        BlockRef fresh = pool_->take(newSize);
        if (n > 0) std::memcpy(fresh.data(), buf() + head_, n);
        block_ = std::move(fresh);
    }
    head_ = 0;
    tail_ = n;
}

void framequeue::emptyLocked() {
    // Bytes handed out before may still be read where the block is held:
    // the queue then goes on after them.
    if (block_.sole()) head_ = tail_ = 0;
    else head_ = tail_;
    scanned_ = 0;
    // A skip the stream did not finish before it fell idle (or ended) is over.
    skip_ = Skip::none;
    skipLeft_ = 0;
    shrinkLocked();
}

void framequeue::shrinkLocked() {
    const std::size_t n = heldLocked();
    if (cap() == kBaselineSize || n > kBaselineSize) return;
    compactLocked(kBaselineSize);
}

void framequeue::scheduleIdlePassLocked() {
    if (idleDelay_.count() <= 0 || stopping_) return;
    armed_ = true;
    armedAppends_ = appends_;
    deadline_ = std::chrono::steady_clock::now() + idleDelay_;
    if (idleTimer_ == IdleTimer::byOwner) return;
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
        // handOut_ comes before lock_: let go, take both, look again.
        hold.unlock();
        std::lock_guard<std::mutex> out(handOut_);
        hold.lock();
        if (stopping_ || !armed_ || std::chrono::steady_clock::now() < deadline_) continue;
        idlePassDueLocked();
        try {
            handOutReady(hold);
        } catch (...) {
            // A handler's fault ends this pass, not the timer.
        }
    }
}

void framequeue::idlePassDueLocked() {
    armed_ = false;
    ++passesDue_;
    // Bytes that came after the pass was scheduled make the stream busy:
    // the extraction that followed them decides (and schedules) anew.
    if (appends_ != armedAppends_) return;
    extractLocked(true);
    discarded(Discard::unfinished, heldLocked());
    emptyLocked();
}

std::optional<std::chrono::steady_clock::time_point> framequeue::idleDeadline() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!armed_) return std::nullopt;
    return deadline_;
}

void framequeue::runDueIdlePass() {
    std::lock_guard<std::mutex> out(handOut_);
    std::unique_lock<std::mutex> hold(lock_);
    if (!armed_ || std::chrono::steady_clock::now() < deadline_) return;
    idlePassDueLocked();
    handOutReady(hold);
}

}  // namespace tavim

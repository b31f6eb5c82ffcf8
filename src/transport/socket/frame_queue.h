#pragma once
// framequeue cuts an unframed TCP byte stream into whole TAVIM messages.
//
// A message begins with the tag byte C0 and is a run of TLV elements (one tag
// byte, a short or long-form length, the value). It ends with its payload
// element (tag E0 or C4), or just before the next C0, or, once the stream has
// been idle for the idle delay, after a trailing C3 element.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavim {

class framequeue {
public:
    using FrameHandler = std::function<void(std::vector<uint8_t>)>;

    static constexpr std::size_t kRingSize = 8192;
    // The ring keeps one position free, so it holds at most this many bytes.
    static constexpr std::size_t kCapacity = kRingSize - 1;
    static constexpr std::chrono::milliseconds kIdleDelay{500};

    // handler receives each message, in stream order, on the thread that found
    // it, with the queue's lock held: it must not call back into the queue.
    // With an idleDelay of zero or less no idle pass is ever scheduled; the
    // owner runs runIdlePass itself.
    explicit framequeue(FrameHandler handler, std::chrono::milliseconds idleDelay = kIdleDelay);
    // Ends the idle timer and waits for a pass in progress. Must not run on
    // the handler's thread from inside the handler.
    ~framequeue();
    framequeue(const framequeue&) = delete;
    framequeue& operator=(const framequeue&) = delete;

    // Adds received bytes. When they do not fit, the complete messages already
    // held are handed out first; if the ring is still full, the message at its
    // front (longer than the ring, so it can never be delivered) is dropped and
    // the queue resynchronises on the next C0.
    void appendBytes(const uint8_t* bytes, int count);

    // Hands out every complete message. An unfinished one stays, and the idle
    // pass is scheduled for it.
    void extractFrames();

    // The idle pass: hands out the complete messages including one that ends in
    // a C3 element at the end of the data, then empties the queue. The timer
    // runs it only when no bytes arrived since it was scheduled.
    void runIdlePass();

    // Throws away everything held (the stream it came from has ended).
    void clear();

    // Bytes held now, and how many scheduled idle passes have fallen due
    // (run or skipped because bytes came); for tests.
    std::size_t heldBytes();
    uint64_t idlePassesDue();

private:
    std::size_t heldLocked() const { return (tail_ + kRingSize - head_) % kRingSize; }
    uint8_t at(std::size_t offset) const { return ring_[(head_ + offset) % kRingSize]; }
    void dropFront(std::size_t count) { head_ = (head_ + count) % kRingSize; }
    // The offset of the last byte of the message at the front, or -1 while
    // it is unfinished.
    long frameEndLocked(bool acceptPartial) const;
    // Hands out complete messages; true when an unfinished one is left.
    bool extractLocked(bool acceptPartial);
    void makeRoomLocked();
    void scheduleIdlePassLocked();
    void timerLoop();

    std::array<uint8_t, kRingSize> ring_{};
    std::size_t head_ = 0;  // first unread byte
    std::size_t tail_ = 0;  // where the next byte goes
    std::mutex lock_;       // guards everything below as well
    FrameHandler handler_;

    // Idle timer: one thread, started with the first pass it is asked for.
    const std::chrono::milliseconds idleDelay_;
    std::condition_variable timerWake_;
    std::thread timer_;
    bool stopping_ = false;
    bool armed_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    uint64_t appends_ = 0;       // counts appendBytes calls
    uint64_t armedAppends_ = 0;  // the count when the pass was scheduled
    uint64_t passesDue_ = 0;
};

}  // namespace tavim

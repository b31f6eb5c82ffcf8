#pragma once
// framequeue cuts an unframed TCP byte stream into whole TAVIM messages.
//
// A message begins with the tag byte C0 and is a run of TLV elements (one tag
// byte, a short or long-form length, the value). It ends with its payload
// element (tag E0 or C4), or just before the next C0, or, once the stream has
// been idle for the idle delay, after a trailing C3 element.
//
// Messages of up to kMaxMessageSize bytes (from the C0 to the last byte) are
// handed out whole. The buffer keeps its baseline size for shorter messages,
// grows while a longer one is received and returns to the baseline once that
// message is handed out or dropped. A message whose lengths announce more is
// skipped whole, element by element as its lengths say, without being held:
// its payload may hold any bytes, C0 among them, and none of them is taken
// for the start of a message.
//
// The buffer is a block of a pool (transport/frame_block.h): messages are
// handed out as views into it, a batch at a time, and a block something
// still holds is never written again before it returns to the pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "transport/frame_block.h"

namespace tavim {

class framequeue {
public:
    // Every message one call completed, in stream order, as views into the
    // queue's blocks (valid for the call; keep a BlockRef to hold one).
    using BatchHandler = std::function<void(const FrameBatch&)>;
    // One message at a time, copied out (tests, and owners that keep each).
    // One that throws does not keep the rest of its batch from the handler;
    // the first throw is passed on once they are out.
    using FrameHandler = std::function<void(std::vector<uint8_t>)>;
    // What the queue throws away: bytes before a C0, a message longer than
    // kMaxMessageSize, an unfinished message at an idle pass or the end of
    // the stream. Called with the byte count on the thread that found it,
    // after the queue's lock is released, in stream order among the batches
    // (a batch is split where something was thrown away between its
    // messages); it may call back into the queue as the handler may.
    enum class Discard { beforeStart, tooLong, unfinished };
    using DiscardHandler = std::function<void(Discard, std::size_t)>;
    // Who runs a scheduled idle pass when it falls due: a timer thread of the
    // queue's own, or the owner (a reader that waits for bytes no longer than
    // idleDeadline() and then calls runDueIdlePass), which saves the thread.
    enum class IdleTimer { ownThread, byOwner };

    // The buffer's size while no long message is held.
    static constexpr std::size_t kBaselineSize = 64 * 1024;
    // The most the socket reader receives at once, and the least room it
    // asks for before a receive.
    static constexpr std::size_t kRingSize = kBaselineSize;
    static constexpr std::size_t kLeastRoom = kRingSize / 4;
    // Free blocks the queue's pool keeps for reuse.
    static constexpr std::size_t kPooledBlocks = 4;
    // The longest message handed out. One that is longer is dropped as soon as
    // its element lengths show it, and the queue goes on after the bytes its
    // lengths announce. A length in a form the codec does not read (more than
    // four length bytes) is no announcement: then the queue goes on from the
    // next C0, as it does when the bytes after a skipped element do not go on
    // as one (a length form it does not read), and when the stream falls idle
    // before the announced bytes have come.
    static constexpr std::size_t kMaxMessageSize = 1024 * 1024;
    // The most the buffer ever holds: a message at the limit and the bytes
    // that show where it ends.
    static constexpr std::size_t kMaxBufferSize = kMaxMessageSize + kBaselineSize;
    static constexpr std::chrono::milliseconds kIdleDelay{500};

    // handler receives each message, in stream order, on the thread that found
    // it, after the queue's lock is released: it may call clear, heldBytes,
    // bufferSize and idleDeadline, but not add bytes or extract (the call it
    // runs in is still handing out).
    // With an idleDelay of zero or less no idle pass is ever scheduled; the
    // owner runs runIdlePass itself.
    explicit framequeue(FrameHandler handler, std::chrono::milliseconds idleDelay = kIdleDelay,
                        IdleTimer timer = IdleTimer::ownThread);
    // The same with the batch handler: one call per batch, with the lock
    // released as for handler.
    explicit framequeue(BatchHandler handler, std::chrono::milliseconds idleDelay = kIdleDelay,
                        IdleTimer timer = IdleTimer::ownThread);
    // Ends the idle timer and waits for a pass in progress. Must not run on
    // the handler's thread from inside the handler.
    ~framequeue();
    framequeue(const framequeue&) = delete;
    framequeue& operator=(const framequeue&) = delete;

    // Set before the first bytes arrive.
    void setDiscardHandler(DiscardHandler handler) { discardHandler_ = std::move(handler); }

    // Adds received bytes. When they do not fit, the complete messages already
    // held are handed out first; if the buffer is still full, it grows for the
    // unfinished message at its front, up to kMaxBufferSize.
    void appendBytes(const uint8_t* bytes, int count);

    // IdleTimer::byOwner, on the owner's one reading thread: room at the
    // buffer's tail for a receive of up to `most` bytes, at least `least`
    // (what is held moves to the front or to a fresh block first, or the
    // buffer grows as for appendBytes), and then received(count) takes the
    // count bytes written there as appendBytes would have taken them. No
    // copy: the reader receives straight into the block.
    std::pair<uint8_t*, std::size_t> receiveRoom(std::size_t least, std::size_t most);
    void received(std::size_t count);

    // Hands out every complete message and drops one that announces more than
    // kMaxMessageSize. An unfinished one stays, and the idle pass is scheduled
    // for it.
    void extractFrames();

    // The idle pass: hands out the complete messages including one that ends in
    // a C3 element at the end of the data, then empties the queue. The timer
    // runs it only when no bytes arrived since it was scheduled.
    void runIdlePass();

    // Throws away everything held, messages found but not yet handed out
    // among it (the stream it came from has ended).
    void clear();

    // IdleTimer::byOwner: when the scheduled idle pass falls due (none: no
    // pass is scheduled), and the pass itself, which, as the timer thread
    // does, runs only once due and only when no bytes came since it was
    // scheduled.
    std::optional<std::chrono::steady_clock::time_point> idleDeadline();
    void runDueIdlePass();

    // Bytes held now, the buffer's size, and how many scheduled idle passes
    // have fallen due (run or skipped because bytes came); for tests.
    std::size_t heldBytes();
    std::size_t bufferSize();
    uint64_t idlePassesDue();

private:
    // frameEndLocked's answers besides an offset.
    static constexpr long kUnfinished = -1;
    static constexpr long kTooLong = -2;
    // Where a skip of a message longer than kMaxMessageSize stands.
    enum class Skip {
        none,     // framing as usual
        element,  // the front is the next element of the skipped message (or the next C0)
        value     // skipLeft_ more bytes of an element's value go
    };

    std::size_t heldLocked() const { return tail_ - head_; }
    uint8_t* buf() const { return block_.data(); }
    std::size_t cap() const { return block_.size(); }
    uint8_t at(std::size_t offset) const { return buf()[head_ + offset]; }
    // Notes what was thrown away, for handOutReady to report once the lock
    // is released, after the messages found before it.
    void discarded(Discard what, std::size_t count) {
        if (discardHandler_ && count > 0) dropped_.push_back(Dropped{what, count, ready_.size()});
    }
    void dropFront(std::size_t count) {
        if (count == 0) return;
        head_ += count;
        scanned_ = 0;
    }
    // The offset of the last byte of the message at the front, kUnfinished
    // while it is unfinished, or kTooLong once it shows it is longer than
    // kMaxMessageSize.
    long frameEndLocked(bool acceptPartial);
    // Cuts the whole messages of the usual shape at the front in one tight
    // walk over the block (no skip in progress); extractLocked's general
    // walk takes over where it stops.
    void cutUsualLocked();
    // The run of ready_ that views into block_ join (made, with a reference
    // to the block, before the first of them goes in).
    FrameRun& runOfBlockLocked();
    // Hands out complete messages; true when an unfinished one is left.
    bool extractLocked(bool acceptPartial);
    // Drops the message at the front up to the next C0.
    void dropFrontMessageLocked();
    // The message at the front is too long (frameEndLocked said so, with its
    // first element past the limit at oversizedAt_): starts skipping it, or
    // drops it up to the next C0 when its length is no announcement.
    void startSkipLocked();
    // Goes on with a skip through the bytes held; false while it needs more.
    bool skipLocked();
    void makeRoomLocked();
    // Moves what is held to the front: in place while nothing else holds the
    // block, else into a fresh block of newSize bytes.
    void compactLocked(std::size_t newSize);
    void emptyLocked();
    // Back to the baseline size once what is held fits in it.
    void shrinkLocked();
    // Hands out the messages found and reports what was thrown away, in
    // stream order, with the lock released; the caller holds handOut_ and
    // passes its hold on lock_.
    void handOutReady(std::unique_lock<std::mutex>& hold);
    void scheduleIdlePassLocked();
    void timerLoop();
    // The timer's step once the deadline has passed.
    void idlePassDueLocked();

    std::shared_ptr<BlockPool> pool_ = BlockPool::make(kBaselineSize, kPooledBlocks);
    BlockRef block_ = pool_->take(kBaselineSize);
    std::size_t head_ = 0;     // first unread byte
    std::size_t tail_ = 0;     // where the next byte goes
    std::size_t scanned_ = 0;  // offset of the front message's first element not yet read
    std::size_t oversizedAt_ = 0;  // frameEndLocked's kTooLong: the element past the limit
    Skip skip_ = Skip::none;
    uint64_t skipLeft_ = 0;          // Skip::value: bytes of the value still to go
    bool skipEndsMessage_ = false;   // the value being skipped is the payload, the message's last
    bool skipFirst_ = false;         // Skip::element: the front is the element past the limit
    // Held by whoever extracts, across the handler calls, so that messages go
    // out in stream order; taken before lock_, never while holding it.
    std::mutex handOut_;
    std::mutex lock_;          // guards everything below as well
    std::vector<FrameView> ready_;       // found, not yet handed out
    std::vector<BlockRef> readyBlocks_;  // the blocks ready_ points into
    std::vector<FrameRun> readyRuns_;    // ready_ by block, one run per readyBlocks_ entry
    struct Dropped {
        Discard what;
        std::size_t count;
        std::size_t after;  // how many of ready_ came before it in the stream
    };
    std::vector<Dropped> dropped_;  // thrown away, not yet reported
    // The batch being handed out; only the holder of handOut_ touches them.
    std::vector<FrameView> out_;
    std::vector<BlockRef> outBlocks_;
    std::vector<FrameRun> outRuns_;
    std::vector<Dropped> outDropped_;
    std::atomic<uint64_t> clears_{0};  // clear calls, for FrameHandler's batches
    BatchHandler handler_;
    DiscardHandler discardHandler_;

    // Idle timer: one thread, started with the first pass it is asked for.
    const std::chrono::milliseconds idleDelay_;
    const IdleTimer idleTimer_;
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

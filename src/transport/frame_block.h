#pragma once
// Blocks of received bytes that the transport's reader fills and the fronts
// read in place: a reader receives into a block, cuts its messages there and
// hands them over as views; whoever keeps a view past the hand-over keeps a
// reference to its block. A block goes back to its pool once the last
// reference is gone, so a steady stream allocates nothing per message.
//
// The pool is shared by its blocks: one may outlive the connection that made
// it (a delivery still held by a queue).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavim {

class BlockPool;

struct FrameBlock {
    std::atomic<int> refs{0};
    std::vector<uint8_t> bytes;
    std::shared_ptr<BlockPool> pool;  // while in use; none while kept free
};

// One reference to a block; copies share it.
class BlockRef {
public:
    BlockRef() = default;
    explicit BlockRef(FrameBlock* block) : block_(block) {
        if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    BlockRef(const BlockRef& other) : BlockRef(other.block_) {}
    BlockRef(BlockRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    BlockRef& operator=(BlockRef other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~BlockRef() { reset(); }

    void reset();
    FrameBlock* get() const { return block_; }
    uint8_t* data() const { return block_->bytes.data(); }
    std::size_t size() const { return block_ == nullptr ? 0 : block_->bytes.size(); }
    // Nobody else holds the block: bytes handed out of it are no longer read.
    bool sole() const { return block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1; }
    explicit operator bool() const { return block_ != nullptr; }

private:
    FrameBlock* block_ = nullptr;
};

class BlockPool : public std::enable_shared_from_this<BlockPool> {
public:
    // blockSize: the size of the blocks kept for reuse (at most `keep` of
    // them); a larger block is made when asked for and freed when it returns.
    static std::shared_ptr<BlockPool> make(std::size_t blockSize, std::size_t keep) {
        return std::shared_ptr<BlockPool>(new BlockPool(blockSize, keep));
    }
    ~BlockPool() {
        for (FrameBlock* block : free_) delete block;
    }
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    std::size_t blockSize() const { return blockSize_; }

    // A block of at least size bytes (its size is blockSize or size,
    // whichever is larger). Throws bad_alloc.
    BlockRef take(std::size_t size) {
        FrameBlock* block = nullptr;
        if (size <= blockSize_) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!free_.empty()) {
                block = free_.back();
                free_.pop_back();
            }
        }
        if (block == nullptr) {
            auto made = std::make_unique<FrameBlock>();
            made->bytes.resize(size > blockSize_ ? size : blockSize_);
            block = made.release();
        }
        block->pool = shared_from_this();
        return BlockRef(block);
    }

    // Blocks made so far and kept free now; for tests.
    std::size_t freeBlocks() {
        std::lock_guard<std::mutex> hold(lock_);
        return free_.size();
    }

private:
    friend class BlockRef;
    BlockPool(std::size_t blockSize, std::size_t keep) : blockSize_(blockSize), keep_(keep) { free_.reserve(keep); }

    void giveBack(FrameBlock* block) {
        // The block's share keeps the pool alive until it is in the list.
        const std::shared_ptr<BlockPool> self = std::move(block->pool);
        if (block->bytes.size() == blockSize_) {
            std::lock_guard<std::mutex> hold(lock_);
            if (free_.size() < keep_) {
                free_.push_back(block);
                return;
            }
        }
        delete block;
    }

    const std::size_t blockSize_;
    const std::size_t keep_;
    std::mutex lock_;
    std::vector<FrameBlock*> free_;
};

inline void BlockRef::reset() {
    FrameBlock* block = std::exchange(block_, nullptr);
    if (block == nullptr || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (block->pool != nullptr) {
        BlockPool* pool = block->pool.get();
        pool->giveBack(block);
    } else {
        delete block;
    }
}

// One message cut out of a block, valid while its block is held.
struct FrameView {
    const uint8_t* bytes;
    std::size_t length;
    FrameBlock* block;  // take a BlockRef of it to keep the bytes past the hand-over
};

// A run of a batch's views that lie in one block, and their bytes.
struct FrameRun {
    FrameBlock* block;
    std::size_t count;
    std::size_t bytes;
};

// The messages one read (or one idle pass) completed, in stream order; the
// views and their blocks are valid for the call they are handed to.
//
// A maker that knows them also gives the runs (every view in one, in order)
// and the vector that holds the views: the last to see the batch may take
// the views whole by swapping that vector with an empty one of its own, so
// no view is copied on the way (nothing reads frames after that).
struct FrameBatch {
    const FrameView* frames = nullptr;
    std::size_t count = 0;
    const FrameRun* runs = nullptr;  // none: not known
    std::size_t runCount = 0;
    std::vector<FrameView>* owner = nullptr;  // holds frames[0..count) exactly
};

// The bytes of a batch's messages: from its runs where known.
inline std::size_t batchBytes(const FrameBatch& batch) {
    std::size_t bytes = 0;
    if (batch.runs != nullptr) {
        for (std::size_t i = 0; i < batch.runCount; ++i) bytes += batch.runs[i].bytes;
        return bytes;
    }
    for (std::size_t i = 0; i < batch.count; ++i) bytes += batch.frames[i].length;
    return bytes;
}

}  // namespace tavim

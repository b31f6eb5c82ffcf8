#pragma once
// The messages of one drain of a USB device's input reports, in a pooled
// block: each report is read straight into the block, and a message that
// fits one report is handed over where it lies; a joined block series is
// copied in behind. A block the owner still holds after the hand-over keeps
// what it was given: only the room after it is written again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/frame_block.h"

namespace tavim::usb {

class ReportBatch {
public:
    // Blocks hold this many bytes at least (more for a longer report or message).
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kPooledBlocks = 4;

    explicit ReportBatch(std::size_t reportLength) : reportLength_(reportLength) {}

    // Room for one report of reportLength bytes. Throws bad_alloc.
    uint8_t* reportRoom() { return room(reportLength_); }
    // True while the block holds room for another report: a drain stops
    // there rather than take a fresh block.
    bool roomForAnother() const { return block_ && block_.size() - used_ >= reportLength_; }

    // The report just read at reportRoom() holds a message at
    // bytes[0, length); it stays there.
    void keepInReport(const uint8_t* bytes, std::size_t length) {
        messages_.push_back({bytes, length, block_.get()});
        used_ = reportEnd_;
    }
    // A message from elsewhere, copied into the block (over the report just
    // read, whose bytes are no longer needed). Throws bad_alloc.
    void copyIn(const uint8_t* bytes, std::size_t length) {
        uint8_t* to = room(length);
        if (length > 0) std::copy(bytes, bytes + length, to);
        messages_.push_back({to, length, block_.get()});
        used_ += length;
    }

    const std::vector<FrameView>& messages() const { return messages_; }

    // After the hand-over.
    void clear() {
        messages_.clear();
        filled_.clear();
        if (block_.sole()) used_ = 0;
    }

private:
    uint8_t* room(std::size_t count) {
        if (!block_ || block_.size() - used_ < count) {
            // An earlier message of this batch lies in the old block: it stays held until the hand-over.
            if (block_ && !messages_.empty() && messages_.back().block == block_.get()) filled_.push_back(std::move(block_));
            block_ = pool_->take(count);
            used_ = 0;
        }
        reportEnd_ = used_ + count;
        return block_.data() + used_;
    }

    const std::size_t reportLength_;
    std::shared_ptr<BlockPool> pool_ = BlockPool::make(kBlockSize, kPooledBlocks);
    BlockRef block_;                // the block being filled
    std::size_t used_ = 0;          // bytes of it handed out or about to be
    std::size_t reportEnd_ = 0;     // where the room last given out ends
    std::vector<BlockRef> filled_;  // earlier blocks this batch's messages point into
    std::vector<FrameView> messages_;
};

}  // namespace tavim::usb

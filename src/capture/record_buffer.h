#pragma once
// The bytes that wait for the capture's writer: two fixed halves, one that
// recorders fill and one that the writer writes out, swapped when the writer
// takes a batch. Room is set aside once per capture, so recording allocates
// nothing, and what waits stays in one compact run of bytes (a writer that
// keeps up keeps it small, and so in the recorders' caches). Room is counted
// in the bytes of the blocks that what waits becomes in the file (packet
// runs: see packet_runs.h), which never take less than what is stored. Not
// locked: the capture's lock guards it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace tavim::capture {

class RecordBuffer {
public:
    // Room for capacity bytes in each half; false when there is no memory
    // for it (the buffer is then empty and takes nothing).
    bool reset(std::size_t capacity) {
        clear();
        if (capacity != capacity_) {
            filling_.reset();
            writing_.reset();
            capacity_ = 0;
            filling_.reset(new (std::nothrow) uint8_t[capacity]);
            writing_.reset(new (std::nothrow) uint8_t[capacity]);
            if (filling_ == nullptr || writing_ == nullptr) return false;
            // Touched once here, so a recorder never waits for the system
            // to map a fresh page in.
            std::memset(filling_.get(), 0, capacity);
            std::memset(writing_.get(), 0, capacity);
            capacity_ = capacity;
        }
        return true;
    }

    // How many more block bytes fit.
    std::size_t room() const { return capacity_ - blocks_; }
    // Where the next bytes go; commit says that stored bytes are written
    // there, which become blocks bytes in the file (stored <= blocks, and
    // blocks <= room()).
    uint8_t* end() { return filling_.get() + stored_; }
    void commit(std::size_t stored, std::size_t blocks) {
        stored_ += stored;
        blocks_ += blocks;
    }

    // The block bytes that wait.
    std::size_t used() const { return blocks_; }
    void clear() { stored_ = blocks_ = 0; }

    // The writer's turn: what was stored is handed out (valid until the
    // next take) and filling starts again at the beginning of the other half.
    const uint8_t* take(std::size_t* count) {
        *count = stored_;
        filling_.swap(writing_);
        clear();
        return writing_.get();
    }

private:
    std::unique_ptr<uint8_t[]> filling_;
    std::unique_ptr<uint8_t[]> writing_;
    std::size_t capacity_ = 0;
    std::size_t stored_ = 0;  // bytes in the filling half
    std::size_t blocks_ = 0;  // what they become in the file
};

}  // namespace tavim::capture

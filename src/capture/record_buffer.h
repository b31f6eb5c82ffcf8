#pragma once
// The bytes that wait for the capture's writer: two fixed halves, one that
// recorders fill and one that the writer writes out, swapped when the writer
// takes a batch. Room is set aside once per capture, so recording allocates
// nothing, and what waits stays in one compact run of bytes (a writer that
// keeps up keeps it small, and so in the recorders' caches). Not locked: the
// capture's lock guards it.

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
        used_ = 0;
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

    // Where the next count bytes go, or null when they do not fit; commit
    // says they are written.
    uint8_t* claim(std::size_t count) {
        return count <= capacity_ - used_ ? filling_.get() + used_ : nullptr;
    }
    void commit(std::size_t count) { used_ += count; }
    // How many bytes still fit.
    std::size_t room() const { return capacity_ - used_; }

    std::size_t used() const { return used_; }
    void clear() { used_ = 0; }

    // The writer's turn: what was filled is handed out (valid until the
    // next take) and filling starts again at the beginning of the other half.
    const uint8_t* take(std::size_t* count) {
        *count = used_;
        filling_.swap(writing_);
        used_ = 0;
        return writing_.get();
    }

private:
    std::unique_ptr<uint8_t[]> filling_;
    std::unique_ptr<uint8_t[]> writing_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tavim::capture

#pragma once
// Packets as recorders leave them for the writer: runs of messages of one
// interface, direction and time, each run its head, its messages' lengths,
// then their bytes back to back. A recorder only copies (the bytes of a read's
// adjacent messages in one go); the writer lays the pcapng blocks out from the
// runs. A run never takes more room than the blocks it becomes, so room
// counted in block bytes bounds both.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/pcapng_blocks.h"

namespace tavim::capture {

// The head: interface, direction, time, drops before the run's first
// message, message count.
inline constexpr std::size_t kRunHeadBytes = 28;

inline void writeRunHead(uint8_t* out, uint32_t interfaceId, Direction direction, uint64_t microseconds,
                         uint64_t dropsBefore, uint32_t count) {
    storeWord(out, interfaceId);
    storeWord(out + 4, static_cast<uint32_t>(direction));
    std::memcpy(out + 8, &microseconds, 8);
    std::memcpy(out + 16, &dropsBefore, 8);
    storeWord(out + 24, count);
}

// One packet of a run, as the writer reads it back.
struct RunPacket {
    uint32_t interfaceId = 0;
    Direction direction = Direction::inbound;
    uint64_t microseconds = 0;
    uint64_t dropsBefore = 0;  // the first of a run after drops; else 0
    const uint8_t* bytes = nullptr;
    std::size_t length = 0;
    // Its block's size in the file.
    std::size_t blockSize() const { return enhancedPacketBlockSize(length, dropsBefore); }
    void writeBlock(uint8_t* out) const {
        writeEnhancedPacketBlock(out, interfaceId, microseconds, direction, bytes, length, dropsBefore);
    }
};

// Walks the runs in bytes, packet by packet. The bytes are whole runs (the
// capture's lock keeps a recorder's run from being seen half written).
class RunReader {
public:
    RunReader(const uint8_t* bytes, std::size_t count) : at_(bytes), end_(bytes + count) {}
    // The next packet, or false after the last.
    bool next(RunPacket* packet);

private:
    const uint8_t* at_;
    const uint8_t* end_;
    RunPacket run_;         // the run's head, as read
    uint32_t left_ = 0;     // packets of the run not yet read
    const uint8_t* lengths_ = nullptr;
    const uint8_t* data_ = nullptr;
};

}  // namespace tavim::capture

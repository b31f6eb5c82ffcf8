/*
 * Turns stored runs back into single packets without copying their bytes: each packet points into
 * the buffer being read, so it holds only while that buffer does.
 */
#include "capture/packet_runs.h"

namespace tavim::capture {

bool RunReader::next(RunPacket* packet) {
    // A loop rather than an if, so a run whose head counts zero messages is passed over and the
    // next head is read.
    while (left_ == 0) {
        if (static_cast<std::size_t>(end_ - at_) < kRunHeadBytes) return false;
        uint32_t word = 0;
        std::memcpy(&run_.interfaceId, at_, 4);
        std::memcpy(&word, at_ + 4, 4);
        run_.direction = static_cast<Direction>(word);
        std::memcpy(&run_.microseconds, at_ + 8, 8);
        std::memcpy(&run_.dropsBefore, at_ + 16, 8);
        std::memcpy(&left_, at_ + 24, 4);
        lengths_ = at_ + kRunHeadBytes;
        data_ = lengths_ + std::size_t{4} * left_;
        at_ = data_;  // moved past each message's bytes as it is read
    }
    uint32_t length = 0;
    std::memcpy(&length, lengths_, 4);
    lengths_ += 4;
    *packet = run_;
    packet->bytes = data_;
    packet->length = length;
    data_ += length;
    at_ = data_;
    run_.dropsBefore = 0;  // only the run's first says it
    --left_;
    return true;
}

}  // namespace tavim::capture

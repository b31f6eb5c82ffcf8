#pragma once
// Cuts the TCP byte stream a host sends into TAVIM messages: a message starts
// with the tag byte C0 and is a run of TLV elements; it ends with its payload
// element (C4 or E0), just before the next C0, or, when the stream goes quiet
// after a whole element, there.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dropped_bytes.h"

namespace tavim::sim {

class StreamFramer {
public:
    // Unread bytes beyond this are dropped so a peer cannot grow the buffer
    // without end; framing starts again at the next C0.
    static constexpr std::size_t kMaxBuffer = 1024 * 1024;

    // Appends bytes and returns the messages they completed, in order.
    std::vector<std::vector<uint8_t>> feed(const uint8_t* bytes, std::size_t count);
    // The stream went quiet. When the held bytes are a message of whole
    // elements (one without a payload element), hands it out and empties the
    // buffer; otherwise (an element cut short) returns nothing and keeps them.
    std::vector<uint8_t> takeIdleMessage();
    // Drops whatever is held (an element that never completed).
    void clear() {
        dropped_.add(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    bool holding() const { return !buffer_.empty(); }
    // The bytes dropped since the last call: noise before a C0, a C0 whose
    // element cannot be read, an overflowing or abandoned buffer.
    DroppedBytes takeDropped() { return dropped_.take(); }

private:
    std::vector<uint8_t> buffer_;
    DroppedBytes dropped_;
};

}  // namespace tavim::sim

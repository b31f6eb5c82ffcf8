#include "stream_frame.h"

#include <algorithm>
#include <optional>

namespace tavim::sim {
namespace {

constexpr uint8_t kMessageStart = 0xC0;

struct Element {
    std::size_t end = 0;  // one past the element's last byte
    bool payload = false; // tag C4 or E0: the message ends here
};

// The element that starts at p, or nullopt while it is not complete. Tags are
// read in BER form (a first byte with all low five bits set continues), the
// length in BER definite form up to four bytes.
std::optional<Element> elementAt(const std::vector<uint8_t>& b, std::size_t p, bool& malformed) {
    const std::size_t n = b.size();
    if (p >= n) return std::nullopt;
    const uint8_t first = b[p++];
    if ((first & 0x1F) == 0x1F) {
        while (p < n && (b[p] & 0x80) != 0) ++p;
        if (p >= n) return std::nullopt;
        ++p;
    }
    if (p >= n) return std::nullopt;
    const uint8_t lengthByte = b[p++];
    uint64_t length = lengthByte;
    if (lengthByte > 0x80) {
        const unsigned k = lengthByte & 0x7F;
        if (k > 4) {
            malformed = true;
            return std::nullopt;
        }
        if (p + k > n) return std::nullopt;
        length = 0;
        for (unsigned i = 0; i < k; ++i) length = (length << 8) | b[p++];
    } else if (lengthByte == 0x80) {
        length = 0;
    }
    if (length > n - p) {
        if (length > StreamFramer::kMaxBuffer) malformed = true;
        return std::nullopt;
    }
    return Element{p + static_cast<std::size_t>(length), first == 0xC4 || first == 0xE0};
}

}  // namespace

std::vector<std::vector<uint8_t>> StreamFramer::feed(const uint8_t* bytes, std::size_t count) {
    std::vector<std::vector<uint8_t>> messages;
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    for (;;) {
        const auto start = std::find(buffer_.begin(), buffer_.end(), kMessageStart);
        dropped_.add(buffer_.data(), static_cast<std::size_t>(start - buffer_.begin()));
        buffer_.erase(buffer_.begin(), start);  // noise before a message
        if (buffer_.empty()) break;
        std::size_t p = 0;
        bool complete = false;
        bool malformed = false;
        for (;;) {
            const std::optional<Element> e = elementAt(buffer_, p, malformed);
            if (!e) break;
            p = e->end;
            if (e->payload || (p < buffer_.size() && buffer_[p] == kMessageStart)) {
                complete = true;
                break;
            }
        }
        if (malformed) {
            dropped_.add(buffer_.data(), 1);
            buffer_.erase(buffer_.begin());  // resynchronise on the next C0
            continue;
        }
        if (!complete) break;
        messages.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
    }
    if (buffer_.size() > kMaxBuffer) clear();
    return messages;
}

std::vector<uint8_t> StreamFramer::takeIdleMessage() {
    std::vector<uint8_t> message;
    std::size_t p = 0;
    bool malformed = false;
    while (p < buffer_.size()) {
        const std::optional<Element> e = elementAt(buffer_, p, malformed);
        if (!e) break;
        p = e->end;
    }
    // feed() leaves the buffer empty or starting with C0.
    if (!buffer_.empty() && p == buffer_.size()) message.swap(buffer_);
    return message;
}

}  // namespace tavim::sim

#pragma once
// Numbered notifications for the handle tests: each carries its number in
// its payload, so a receiver can tell order, loss and doubling apart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace tavim::test {

// A notification numbered n: C0 03, C1 01, C2 20, C3 00, payload of n's 4 bytes.
inline std::vector<uint8_t> numbered(uint32_t n) {
    return {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4, 0x04,
            static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// The number of a message made by numbered().
inline uint32_t numberOf(const std::vector<uint8_t>& message) {
    const std::size_t at = message.size() - 4;
    return static_cast<uint32_t>(message[at]) << 24 | static_cast<uint32_t>(message[at + 1]) << 16 |
           static_cast<uint32_t>(message[at + 2]) << 8 | message[at + 3];
}

// The messages numbered first .. first + count - 1, one after the other.
inline std::vector<uint8_t> streamOf(uint32_t first, uint32_t count) {
    std::vector<uint8_t> all;
    for (uint32_t n = first; n < first + count; ++n) {
        const std::vector<uint8_t> m = numbered(n);
        all.insert(all.end(), m.begin(), m.end());
    }
    return all;
}

// The lines of numbered notifications first..first+count-1, as a serial
// device sends them: each message's bytes as hex digits, then a line end.
inline std::string serialLinesOf(uint32_t first, uint32_t count) {
    std::string lines;
    for (uint32_t n = first; n < first + count; ++n) {
        lines += hexOf(numbered(n));
        lines += '\n';
    }
    return lines;
}

}  // namespace tavim::test

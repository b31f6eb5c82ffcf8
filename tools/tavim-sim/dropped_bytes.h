#pragma once
// What a framer threw away because it was no frame: the count and the first
// bytes, kept for the simulator's --verbose log (bounded, however much a peer
// sends).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavim::sim {

struct DroppedBytes {
    static constexpr std::size_t kKept = 32;

    std::size_t count = 0;
    std::vector<uint8_t> first;  // at most kKept of them

    void add(const uint8_t* bytes, std::size_t n) {
        count += n;
        for (std::size_t i = 0; i < n && first.size() < kKept; ++i) first.push_back(bytes[i]);
    }
    // Hands out what was gathered and starts again.
    DroppedBytes take() {
        DroppedBytes out = std::move(*this);
        *this = DroppedBytes();
        return out;
    }
};

}  // namespace tavim::sim

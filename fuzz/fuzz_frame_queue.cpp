// Random bytes appended in random chunks: the frame queue must never crash,
// and every message it hands out must be a run of bytes that was appended,
// starting with C0, handed out in stream order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/socket/frame_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes choose the chunk sizes; the rest is the stream.
    if (size < 4) return 0;
    const uint8_t* sizes = data;
    const size_t sizeCount = 4;
    const uint8_t* stream = data + sizeCount;
    const size_t length = size - sizeCount;

    size_t consumed = 0;  // stream offset after the last message handed out
    tavim::framequeue queue(
        [&](std::vector<uint8_t> frame) {
            if (frame.empty() || frame[0] != 0xC0) std::abort();
            // Messages come in order, each a piece of the stream after the
            // previous one (bytes in between may have been skipped or dropped).
            const uint8_t* from = stream + consumed;
            const size_t left = length - consumed;
            const void* hit = nullptr;
            for (size_t at = 0; at + frame.size() <= left; ++at) {
                if (from[at] == 0xC0 && std::memcmp(from + at, frame.data(), frame.size()) == 0) {
                    hit = from + at;
                    break;
                }
            }
            if (hit == nullptr) std::abort();
            consumed = static_cast<size_t>(static_cast<const uint8_t*>(hit) - stream) + frame.size();
        },
        std::chrono::milliseconds(0));

    size_t at = 0;
    for (size_t i = 0; at < length; ++i) {
        // Chunk sizes up to 8 KiB and more, so the buffer fills and grows.
        const size_t chunk = 1 + static_cast<size_t>(sizes[i % sizeCount]) * (1 + (i % 3) * 40);
        const size_t n = chunk < length - at ? chunk : length - at;
        queue.appendBytes(stream + at, static_cast<int>(n));
        queue.extractFrames();
        if (queue.heldBytes() > tavim::framequeue::kMaxBufferSize) std::abort();
        // Grown only while a long message is held.
        if (queue.bufferSize() != tavim::framequeue::kBaselineSize &&
            queue.heldBytes() <= tavim::framequeue::kBaselineSize)
            std::abort();
        if (sizes[(i + 1) % sizeCount] == 0xFF) queue.runIdlePass();
        at += n;
    }
    queue.runIdlePass();
    if (queue.heldBytes() != 0 || queue.bufferSize() != tavim::framequeue::kBaselineSize) std::abort();
    return 0;
}

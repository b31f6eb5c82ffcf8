// Random bytes appended in random chunks: the frame queue must never crash,
// and every message it hands out must be a run of bytes that was appended,
// starting with C0, handed out in stream order.
//
// Inputs whose fourth byte is 0xB1 also run the oversized mode: after a
// stream of their own bytes (ended by an idle pass), a message announcing
// more than the 1 MiB limit, with a binary payload made of the input's bytes
// (C0 bytes and whole messages among them), then a marker message. Nothing of
// the oversized message may be handed out: the marker comes next, alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/socket/frame_queue.h"

namespace {

constexpr size_t kSizeCount = 4;
constexpr uint8_t kOversizedMode = 0xB1;
const std::vector<uint8_t> kMarker{0xC0, 0x01, 0x4D, 0xC4, 0x04, 'M', 'A', 'R', 'K'};

// Feeds stream in the chunk sizes the first bytes choose, checking what the
// queue holds after each; an idle pass where a size byte says so.
void feed(tavim::framequeue& queue, const uint8_t* sizes, const uint8_t* stream, size_t length, bool idlePasses) {
    size_t at = 0;
    for (size_t i = 0; at < length; ++i) {
        // Chunk sizes up to 8 KiB and more, so the buffer fills and grows.
        const size_t chunk = 1 + static_cast<size_t>(sizes[i % kSizeCount]) * (1 + (i % 3) * 40);
        const size_t n = chunk < length - at ? chunk : length - at;
        queue.appendBytes(stream + at, static_cast<int>(n));
        queue.extractFrames();
        if (queue.heldBytes() > tavim::framequeue::kMaxBufferSize) std::abort();
        // Grown only while a long message is held.
        if (queue.bufferSize() != tavim::framequeue::kBaselineSize &&
            queue.heldBytes() <= tavim::framequeue::kBaselineSize)
            std::abort();
        if (idlePasses && sizes[(i + 1) % kSizeCount] == 0xFF) queue.runIdlePass();
        at += n;
    }
}

// C0 01 02, an element past the limit (tag and length form as control
// chooses) whose value repeats pattern, then the marker.
std::vector<uint8_t> oversizedThenMarker(const uint8_t* control, const uint8_t* pattern, size_t patternLength) {
    static const uint8_t tags[] = {0xC4, 0xE0, 0xC1, 0xC3};
    const uint32_t length = tavim::framequeue::kMaxMessageSize + 1 +
                            ((static_cast<uint32_t>(control[0]) << 16 | control[1] << 8 | control[2]) & 0x3FFFFF);
    std::vector<uint8_t> m{0xC0, 0x01, 0x02, tags[control[3] & 3]};
    if ((control[3] & 4) != 0) m.push_back(0x84), m.push_back(static_cast<uint8_t>(length >> 24));
    else m.push_back(0x83);
    m.insert(m.end(), {static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length)});
    const size_t start = m.size();
    if (patternLength == 0) {
        m.resize(start + length, 0xC0);
    } else {
        // The pattern once, then the bytes so far copied after themselves.
        m.resize(start + length);
        size_t filled = patternLength < length ? patternLength : length;
        std::memcpy(m.data() + start, pattern, filled);
        while (filled < length) {
            const size_t n = filled < length - filled ? filled : length - filled;
            std::memcpy(m.data() + start + filled, m.data() + start, n);
            filled += n;
        }
    }
    m.insert(m.end(), kMarker.begin(), kMarker.end());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes choose the chunk sizes; the rest is the stream.
    if (size < kSizeCount) return 0;
    const uint8_t* sizes = data;
    const uint8_t* stream = data + kSizeCount;
    const size_t length = size - kSizeCount;

    size_t consumed = 0;  // stream offset after the last message handed out
    bool oversizedPhase = false;
    size_t handedOut = 0;  // in the oversized phase
    tavim::framequeue queue(
        [&](std::vector<uint8_t> frame) {
            if (oversizedPhase) {
                // The payload may hold the marker's bytes too: only the one
                // after it may come out, so it is the only one.
                if (frame != kMarker) std::abort();
                ++handedOut;
                return;
            }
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

    if (sizes[3] == kOversizedMode && length >= 4) {
        // The first half is a stream of its own, the second the payload's pattern.
        const uint8_t* control = stream;
        const uint8_t* rest = stream + 4;
        const size_t half = (length - 4) / 2;
        feed(queue, sizes, rest, half, true);
        queue.runIdlePass();  // whatever the prefix left unfinished is over
        const std::vector<uint8_t> big = oversizedThenMarker(control, rest + half, length - 4 - half);
        oversizedPhase = true;
        feed(queue, sizes, big.data(), big.size(), false);
        // The marker, once it is all there, and nothing before it.
        if (handedOut != 1) std::abort();
        queue.runIdlePass();
        if (queue.heldBytes() != 0 || queue.bufferSize() != tavim::framequeue::kBaselineSize) std::abort();
        return 0;
    }

    feed(queue, sizes, stream, length, true);
    queue.runIdlePass();
    if (queue.heldBytes() != 0 || queue.bufferSize() != tavim::framequeue::kBaselineSize) std::abort();
    return 0;
}

/*
 * Tallies, records and, when debug output is wanted, prints the messages of one link. Single
 * messages and whole batches take the same path: the shared counters first, then the capture, then
 * a hex line. The counters belong to the caller, so their totals outlast this object.
 */
#include "link/link_traffic.h"

#include "platform/debug_output.h"

namespace tavim {
namespace {

// A debug line shows this many bytes of a message, then "...".
constexpr int kShownBytes = 64;

}  // namespace

LinkTraffic::LinkTraffic(const std::string& address, TrafficCounters& counters)
    : capture_(address, capture::transportOf(address)), counters_(counters), debug_(platform::debugOutputWanted()) {}

void LinkTraffic::sent(const uint8_t* bytes, int length) {
    // A negative length would turn into a huge unsigned count below.
    if (length < 0) return;
    counters_.messagesOut.fetch_add(1, std::memory_order_relaxed);
    counters_.bytesOut.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    capture_.record(capture::Direction::outbound, bytes, static_cast<std::size_t>(length));
    debugLine("out", bytes, length);
}

void LinkTraffic::received(const uint8_t* bytes, int length) {
    if (length < 0) return;
    counters_.messagesIn.fetch_add(1, std::memory_order_relaxed);
    counters_.bytesIn.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    capture_.record(capture::Direction::inbound, bytes, static_cast<std::size_t>(length));
    debugLine("in", bytes, length);
}

void LinkTraffic::receivedBatch(const FrameBatch& batch, const std::atomic<bool>& stop) {
    const uint64_t bytes = batchBytes(batch);  // by its runs where the batch has them
    counters_.messagesIn.fetch_add(batch.count, std::memory_order_relaxed);
    counters_.bytesIn.fetch_add(bytes, std::memory_order_relaxed);
    // The capture takes the read's messages at once: one lock and one time
    // stamp for them all.
    capture_.recordViews(capture::Direction::inbound, batch.frames, batch.count);
    if (!debug_) return;
    // stop ends only the debug lines: the whole batch is already counted and recorded by now.
    for (std::size_t i = 0; i < batch.count && !stop.load(std::memory_order_relaxed); ++i) {
        const FrameView& f = batch.frames[i];
        debugLine("in", f.bytes, static_cast<int>(f.length));
    }
}

void LinkTraffic::debugLine(const char* what, const uint8_t* bytes, int length) const {
    if (!debug_) return;
    static const char digits[] = "0123456789ABCDEF";
    std::string line = "tavim: " + capture_.name() + ": " + what + " " + std::to_string(length) + " B ";
    // A 100-byte message shows 64 bytes as 128 digits and then the dots; a 64-byte one is shown
    // whole, without dots.
    const int shown = length < kShownBytes ? length : kShownBytes;
    // With null bytes the line still tells the length but has no digits.
    for (int i = 0; i < shown && bytes != nullptr; ++i) {
        // High half first: 0x4F gives 4, then F.
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0x0F];
    }
    if (shown < length) line += "...";
    platform::debugOutput(line.c_str());
}

}  // namespace tavim

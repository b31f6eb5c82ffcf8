/*
 * Adds each discard to the connection's counters first and then tells of it on the debug output,
 * so the counts are kept whether or not that output is wanted.
 */
#include "transport/line_counters.h"

#include "platform/debug_output.h"

namespace tavim {
namespace {

void line(const char* address, const std::string& what) {
    // Spares joining the prefix and the address when the output is off; the caller has built what
    // by then.
    if (!platform::debugOutputWanted()) return;
    platform::debugOutput((std::string("tavim: ") + (address != nullptr ? address : "?") + ": " + what).c_str());
}

}  // namespace

void noteDroppedBytes(LineCounters& counters, const char* address, std::size_t bytes, const char* where) {
    if (bytes == 0) return;
    // Relaxed order is enough for a tally: no addition is lost between threads, but none orders
    // other memory.
    counters.droppedBytes.fetch_add(bytes, std::memory_order_relaxed);
    line(address, "dropped " + std::to_string(bytes) + " B " + where);
}

void noteCrcError(LineCounters& counters, const char* address, std::size_t frameBytes) {
    counters.crcErrors.fetch_add(1, std::memory_order_relaxed);
    line(address, "bad CRC in a frame of " + std::to_string(frameBytes) + " B");
}

void noteDroppedMessage(LineCounters& counters, const char* address, const std::string& why) {
    counters.droppedMessages.fetch_add(1, std::memory_order_relaxed);
    line(address, "dropped a message: " + why);
}

}  // namespace tavim

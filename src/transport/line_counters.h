#pragma once
// What a transport's framing throws away: counted per connection (for the
// device's counters) and told on the debug output with the connection's
// address.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavim {

struct LineCounters {
    std::atomic<uint64_t> droppedBytes{0};     // discarded while finding the next frame or message
    std::atomic<uint64_t> droppedMessages{0};  // cut by the idle rule, oversized, or otherwise discarded
    std::atomic<uint64_t> crcErrors{0};        // frames that failed their CRC
};

// The library's own transports that count what they discard. The counters
// live as long as the last holder of the pointer.
class CountedConnection {
public:
    virtual std::shared_ptr<const LineCounters> lineCounters() const = 0;

protected:
    ~CountedConnection() = default;
};

// Counts and tells (with TAVIM_DEBUG): "tavim: ADDRESS: dropped 12 B before a
// C0", "tavim: ADDRESS: bad CRC in a frame of 30 B", "tavim: ADDRESS: dropped
// a message: WHY".
void noteDroppedBytes(LineCounters& counters, const char* address, std::size_t bytes, const char* where);
void noteCrcError(LineCounters& counters, const char* address, std::size_t frameBytes);
void noteDroppedMessage(LineCounters& counters, const char* address, const std::string& why);

}  // namespace tavim

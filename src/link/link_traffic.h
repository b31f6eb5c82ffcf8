#pragma once
// What one open link sends and receives, seen in one place: the capture's
// record of it and the TAVIM_DEBUG line for each message.

#include <atomic>
#include <cstdint>
#include <string>

#include "capture/capture.h"
#include "transport/frame_block.h"

namespace tavim {

// Messages and bytes each way, for the device's counters.
struct TrafficCounters {
    std::atomic<uint64_t> messagesIn{0};
    std::atomic<uint64_t> messagesOut{0};
    std::atomic<uint64_t> bytesIn{0};
    std::atomic<uint64_t> bytesOut{0};
};

class LinkTraffic {
public:
    // address: the connection's own address, as lines and captures name it.
    // counters outlive this.
    LinkTraffic(const std::string& address, TrafficCounters& counters);

    // A message the host sends (before it goes out, so it is recorded ahead
    // of any reply), and one delivery the host receives. Any thread.
    void sent(const uint8_t* bytes, int length);
    void received(const uint8_t* bytes, int length);
    // The messages of one read: counted at once and recorded at once (one
    // lock, one time stamp, while a capture runs); each shown (TAVIM_DEBUG)
    // in turn until stop is set, as a close that begins meanwhile takes
    // nothing more of the batch.
    void receivedBatch(const FrameBatch& batch, const std::atomic<bool>& stop);

private:
    void debugLine(const char* what, const uint8_t* bytes, int length) const;

    capture::Source capture_;
    TrafficCounters& counters_;
    // Read once at open: the environment is not looked up per message.
    const bool debug_;
};

}  // namespace tavim

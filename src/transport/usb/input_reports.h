#pragma once
// Sorting of the input reports of a USB device: raw data (report ID 2),
// single TAVIM messages, and the blocks of long messages, which are joined
// back into one message.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tavim::usb {

class InputReportSorter {
public:
    struct Payload {
        uint8_t* data;
        std::size_t length;
    };

    // Takes one input report (byte 0 the report ID) and returns what it hands
    // on, if anything: the report without its ID byte (raw data or a whole
    // message), or, when its block completes a series, the joined message.
    // The payload stays valid until the next call.
    std::optional<Payload> handle(uint8_t* report, std::size_t length);

    // 0 while no series is in progress.
    uint32_t expectedLength() const { return expectedLength_; }
    std::size_t storedBlocks() const { return blockStore_.size(); }

private:
    void startSeries(uint32_t announced);
    std::optional<Payload> joinWhenComplete();

    uint32_t expectedLength_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> blockStore_;
    uint64_t storedBytes_ = 0;
    std::vector<uint8_t> joined_;
};

}  // namespace tavim::usb

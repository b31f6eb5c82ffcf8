/*
 * Walks a HID report descriptor item by item, adds up the bits of each report by kind and report
 * ID, and turns the largest of each kind into a byte length. Size, count and ID items only change
 * the current state; an Input, Output or Feature item charges size times count to the ID then in
 * force, so item order matters. A descriptor that breaks off or contradicts itself gives no
 * summary at all, not a partial one.
 */
#include "platform/posix/hid_report_descriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace tavim::platform {
namespace {

// Item prefixes with the size bits masked off (type and tag only).
constexpr uint8_t kInput = 0x80;
constexpr uint8_t kOutput = 0x90;
constexpr uint8_t kFeature = 0xB0;
constexpr uint8_t kReportSize = 0x74;
constexpr uint8_t kReportId = 0x84;
constexpr uint8_t kReportCount = 0x94;
constexpr uint8_t kPush = 0xA4;
constexpr uint8_t kPop = 0xB4;
constexpr uint8_t kLongItem = 0xFE;

// Windows reports lengths as 16-bit numbers; a descriptor beyond that is not usable.
constexpr uint64_t kLargestReport = 0xFFFF;

// These values stay in force until replaced, so one size can serve several main items; Push and
// Pop save and restore all three together.
struct GlobalState {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

// Little-endian: the bytes 2C 01 give 0x012C, or 300. An item without data gives 0.
uint32_t itemValue(const uint8_t* data, std::size_t size) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
    return value;
}

}  // namespace

std::optional<ReportDescriptorSummary> summarizeReportDescriptor(const uint8_t* descriptor, std::size_t length) {
    if (descriptor == nullptr && length != 0) return std::nullopt;
    GlobalState state;
    std::vector<GlobalState> stack;
    // Bits per report ID, for input, output and feature reports.
    std::array<std::map<uint32_t, uint64_t>, 3> bits;
    bool numbered = false;

    std::size_t pos = 0;
    while (pos < length) {
        const uint8_t prefix = descriptor[pos];
        if (prefix == kLongItem) {
            // Long items carry no report layout; skip them whole.
            if (pos + 3 > length) return std::nullopt;
            const std::size_t dataSize = descriptor[pos + 1];
            if (pos + 3 + dataSize > length) return std::nullopt;
            pos += 3 + dataSize;
            continue;
        }
        // Size code 3 stands for four bytes: prefix 0x75 has one data byte, 0x27 has four.
        const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (pos + 1 + size > length) return std::nullopt;
        const uint32_t value = itemValue(descriptor + pos + 1, size);
        pos += 1 + size;

        int kind = -1;
        switch (prefix & 0xFC) {
        case kInput: kind = 0; break;
        case kOutput: kind = 1; break;
        case kFeature: kind = 2; break;
        case kReportSize: state.reportSize = value; break;
        case kReportCount: state.reportCount = value; break;
        case kReportId:
            if (value == 0 || value > 0xFF) return std::nullopt;
            state.reportId = value;
            numbered = true;
            break;
        case kPush: stack.push_back(state); break;
        case kPop:
            if (stack.empty()) return std::nullopt;
            state = stack.back();
            stack.pop_back();
            break;
        default: break;
        }
        if (kind >= 0) {
            uint64_t& total = bits[static_cast<std::size_t>(kind)][state.reportId];
            // Multiplied in 64 bits, since both factors can fill 32. Checking the limit after each
            // addition keeps the total from wrapping.
            total += static_cast<uint64_t>(state.reportSize) * state.reportCount;
            if (total > kLargestReport * 8) return std::nullopt;
        }
    }

    auto longest = [](const std::map<uint32_t, uint64_t>& reports) -> uint32_t {
        uint64_t most = 0;
        // 12 bits round up to 2 bytes and give 3 with the ID. A kind without any item stays at 0.
        for (const auto& [id, count] : reports) most = std::max(most, (count + 7) / 8 + 1);
        return static_cast<uint32_t>(most);
    };
    ReportDescriptorSummary summary;
    summary.lengths.input = longest(bits[0]);
    summary.outputLength = longest(bits[1]);
    summary.lengths.feature = longest(bits[2]);
    summary.numberedReports = numbered;
    return summary;
}

}  // namespace tavim::platform

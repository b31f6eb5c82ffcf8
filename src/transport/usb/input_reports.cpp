#include "transport/usb/input_reports.h"

#include <cstring>

namespace tavim::usb {
namespace {

constexpr uint8_t kRawReportId = 2;
// Offsets into a report; byte 0 is the report ID, the message starts at 1.
constexpr std::size_t kTypeTag = 1;      // C0: message type
constexpr std::size_t kHeaderC1Tag = 4;  // C1, its value at 6
constexpr std::size_t kHeaderC1Value = 6;
constexpr std::size_t kHeaderC2Tag = 7;  // C2, its value at 9
constexpr std::size_t kHeaderC2Value = 9;
constexpr std::size_t kPayloadTag = 10;  // C4, its length byte at 11 (not read)
constexpr std::size_t kBlockNumber = 12; // little-endian 16 bits
constexpr std::size_t kSliceLength = 14; // little-endian 16 bits
constexpr std::size_t kSlice = 16;
constexpr std::size_t kHeadTotalLength = 4;  // a head block's slice is the 32-bit total

// A position beyond the report never holds the byte looked for.
bool byteIs(const uint8_t* report, std::size_t length, std::size_t at, uint8_t value) {
    return at < length && report[at] == value;
}

uint32_t little16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

}  // namespace

std::optional<InputReportSorter::Payload> InputReportSorter::handle(uint8_t* report, std::size_t length) {
    if (report == nullptr || length == 0) return std::nullopt;
    if (report[0] == kRawReportId) return Payload{report + 1, length - 1};
    if (!byteIs(report, length, kTypeTag, 0xC0) || !byteIs(report, length, kHeaderC1Tag, 0xC1) ||
        !byteIs(report, length, kHeaderC2Tag, 0xC2)) {
        return std::nullopt;
    }
    if (!byteIs(report, length, kHeaderC1Value, 0x01) || !byteIs(report, length, kHeaderC2Value, 0x10)) {
        return Payload{report + 1, length - 1};  // a message that fits one report
    }
    if (!byteIs(report, length, kPayloadTag, 0xC4) || length < kSlice) return std::nullopt;

    const uint32_t number = little16(report + kBlockNumber);
    const uint32_t sliceLength = little16(report + kSliceLength);
    // A slice that claims more bytes than the report holds is not trusted at all.
    if (sliceLength > length - kSlice) return std::nullopt;

    const bool head = report[0] != 0 && number == 0 && sliceLength == kHeadTotalLength;
    if (head) {
        // A head block always starts a new series, also in the middle of one:
        // a series that lost a block would otherwise swallow every later one.
        const uint8_t* total = report + kSlice;
        startSeries(static_cast<uint32_t>(total[0]) | static_cast<uint32_t>(total[1]) << 8 |
                    static_cast<uint32_t>(total[2]) << 16 | static_cast<uint32_t>(total[3]) << 24);
    } else {
        if (expectedLength_ == 0) return std::nullopt;  // no series to belong to
        std::vector<uint8_t>& slot = blockStore_[number];
        storedBytes_ -= slot.size();
        slot.assign(report + kSlice, report + kSlice + sliceLength);
        storedBytes_ += slot.size();
    }
    return joinWhenComplete();
}

void InputReportSorter::startSeries(uint32_t announced) {
    expectedLength_ = announced;
    blockStore_.clear();
    storedBytes_ = 0;
}

std::optional<InputReportSorter::Payload> InputReportSorter::joinWhenComplete() {
    if (expectedLength_ == 0 || storedBytes_ != expectedLength_) return std::nullopt;
    joined_.clear();
    joined_.reserve(expectedLength_);
    for (const auto& [number, slice] : blockStore_) joined_.insert(joined_.end(), slice.begin(), slice.end());
    startSeries(0);
    return Payload{joined_.data(), joined_.size()};
}

}  // namespace tavim::usb

#pragma once
// Builders for the input reports a USB device sends: single messages and the
// blocks of a block series.

#include <cstdint>
#include <vector>

namespace tavim::test {

constexpr std::size_t kReportLength = 65;

inline std::vector<uint8_t> padded(std::vector<uint8_t> report, std::size_t length = kReportLength) {
    report.resize(length, 0);
    return report;
}

// One block of a series: C0 01 03, C1 01 01, C2 01 10, C4 <n>, block number
// and slice length (little-endian), then the slice.
inline std::vector<uint8_t> blockReport(uint8_t reportId, uint16_t number, const std::vector<uint8_t>& slice,
                                        std::size_t length = kReportLength) {
    std::vector<uint8_t> r = {reportId, 0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4,
                              static_cast<uint8_t>(4 + slice.size()),
                              static_cast<uint8_t>(number & 0xFF), static_cast<uint8_t>(number >> 8),
                              static_cast<uint8_t>(slice.size() & 0xFF), static_cast<uint8_t>(slice.size() >> 8)};
    r.insert(r.end(), slice.begin(), slice.end());
    return padded(r, std::max(length, r.size()));
}

// The head block announcing a series of total bytes.
inline std::vector<uint8_t> headReport(uint32_t total, uint8_t reportId = 1) {
    return blockReport(reportId, 0,
                       {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total >> 16),
                        static_cast<uint8_t>(total >> 24)});
}

}  // namespace tavim::test

#pragma once
// What the transport needs to know of a HID report descriptor: the report
// lengths in the form Windows' HID capabilities give them, and whether the
// device numbers its reports.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/hid.h"

namespace tavim::platform {

struct ReportDescriptorSummary {
    HidReportLengths lengths;
    uint32_t outputLength = 0;
    bool numberedReports = false;  // the descriptor declares report IDs
};

// For each kind (input, output, feature): the largest report of that kind in
// bytes, rounded up, plus one byte for the report ID, which is counted even
// when the device does not number its reports. Absent for a descriptor that
// cannot be walked (an item cut short, a Pop without Push, report ID 0).
std::optional<ReportDescriptorSummary> summarizeReportDescriptor(const uint8_t* descriptor, std::size_t length);

}  // namespace tavim::platform

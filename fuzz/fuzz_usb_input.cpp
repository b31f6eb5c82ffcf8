// Any sequence of input reports from a USB device: sorting and block joining
// must not crash, read outside a report, or hand on more than a report holds
// (or, for a joined message, other than the announced length).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/usb/input_reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Byte 0 picks the report length, as a device's layout would; the rest
    // is cut into reports of that length (the last one may be shorter).
    const std::size_t reportLength = 1 + data[0] % 80;
    tavim::usb::InputReportSorter sorter;
    for (std::size_t at = 1; at < size; at += reportLength) {
        const std::size_t n = size - at < reportLength ? size - at : reportLength;
        std::vector<uint8_t> report(data + at, data + at + n);
        const uint32_t announced = sorter.expectedLength();
        auto payload = sorter.handle(report.data(), report.size());
        if (!payload) continue;
        const bool inReport = payload->data == report.data() + 1 && payload->length == n - 1;
        const bool joined = payload->data != report.data() + 1 && sorter.expectedLength() == 0 &&
                            sorter.storedBlocks() == 0 && announced > 0 && payload->length == announced;
        if (!inReport && !joined) std::abort();
        volatile uint8_t sink = 0;
        for (std::size_t i = 0; i < payload->length; ++i) sink = sink ^ payload->data[i];
        (void)sink;
    }
    return 0;
}

// Any report descriptor a device may carry: the walk must not crash or read
// outside it, and the lengths it gives must stay within what a report holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/posix/hid_report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so a read past the end is caught.
    std::vector<uint8_t> descriptor(data, data + size);
    auto summary = tavim::platform::summarizeReportDescriptor(descriptor.data(), descriptor.size());
    if (summary) {
        const uint32_t largest = 0xFFFF + 1;
        if (summary->lengths.input > largest || summary->lengths.feature > largest || summary->outputLength > largest) {
            std::abort();
        }
    }
    return 0;
}

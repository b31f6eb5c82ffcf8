// Any bytes from a device: the element walk and the message parser must not
// crash or read outside the buffer, and the parsed record must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <tavim/TAVIM.h>

#include "codec/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int count = static_cast<int>(size);
    for (const tavim::TLVElement& e : tavim::parseElements(data, count)) {
        if (e.tag.empty() || e.tag.size() % 2 != 0 || e.value.size() % 2 != 0) std::abort();
        if (e.tag.size() > 2 * tavim::kTagRoom || e.value.size() > 2 * size) std::abort();
    }
    TAVIMMessageRecord* record = CreateTAVIMMessageFromBytes(data, count);
    if (record == nullptr) std::abort();
    if (record->messageBytes != nullptr) {
        if (record->messageLength != count || std::memcmp(record->messageBytes, data, size) != 0) std::abort();
    }
    if ((record->data == nullptr) != (record->dataLength == 0) || record->dataLength > count) std::abort();
    ReleaseTAVIMMessage(record);
    return 0;
}

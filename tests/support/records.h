/*
 * Lets tests build message records from raw bytes and compare their contents as vectors, with each
 * built record released through the library when its RecordPtr goes.
 */
#pragma once
// Helpers for tests that handle TAVIMMessageRecord values.

#include <tavim/TAVIM.h>

#include <memory>
#include <vector>

namespace tavim::test {

struct RecordDeleter {
    void operator()(TAVIMMessageRecord* r) const { ReleaseTAVIMMessage(r); }
};
using RecordPtr = std::unique_ptr<TAVIMMessageRecord, RecordDeleter>;

// Copies the bytes, so the result outlives the record; a null pointer or a length below 1 gives an
// empty vector.
inline std::vector<uint8_t> bytesOf(const uint8_t* p, int32_t n) {
    return p == nullptr || n < 1 ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + n);
}
inline std::vector<uint8_t> payloadOf(const TAVIMMessageRecord& r) { return bytesOf(r.data, r.dataLength); }
inline std::vector<uint8_t> messageBytesOf(const TAVIMMessageRecord& r) {
    return bytesOf(r.messageBytes, r.messageLength);
}

inline RecordPtr fromBytes(const std::vector<uint8_t>& bytes) {
    return RecordPtr(CreateTAVIMMessageFromBytes(bytes.data(), static_cast<int32_t>(bytes.size())));
}

}  // namespace tavim::test

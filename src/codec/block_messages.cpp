// Splitting a long message into a block series.

#include <cstdint>
#include <vector>

#include <tavim/TAVIM.h>

#include "codec/tavim_message.h"
#include "codec/tlv.h"

namespace {

// Every block begins with C0 01 01 C1 01 01 C2 01 10 and the payload tag C4.
constexpr uint8_t kBlockPrefix[] = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4};

void appendLittle16(std::vector<uint8_t>& out, uint64_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// One block: prefix, payload length, block number, slice length, slice.
std::vector<uint8_t> makeBlock(uint64_t number, const uint8_t* slice, uint32_t sliceLength) {
    std::vector<uint8_t> block(std::begin(kBlockPrefix), std::end(kBlockPrefix));
    block.reserve(block.size() + 5 + 4 + sliceLength);
    tavim::appendLength(block, sliceLength + 4);
    appendLittle16(block, number);
    appendLittle16(block, sliceLength);
    block.insert(block.end(), slice, slice + sliceLength);
    return block;
}

TAVIMMessageRecord* recordOf(const std::vector<uint8_t>& block) {
    return tavim::parseRecord(block.data(), static_cast<int32_t>(block.size()));
}

}  // namespace

extern "C" TAVIM_API int32_t BuildTAVIMBlockMessages(const TAVIMMessageRecord* message, uint32_t blockSize,
                                                     TAVIMMessageRecord** records, int32_t maxRecords) {
    if (message == nullptr || message->messageBytes == nullptr || message->messageLength < 1 ||
        records == nullptr || maxRecords < 1 || blockSize == 0)
        return 0;
    const uint32_t total = static_cast<uint32_t>(message->messageLength);
    const uint64_t slices = (static_cast<uint64_t>(total) + blockSize - 1) / blockSize;
    int32_t stored = 0;
    try {
        // The head block announces the total length as four little-endian bytes.
        const uint8_t totalBytes[4] = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                                       static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24)};
        TAVIMMessageRecord* head = recordOf(makeBlock(0, totalBytes, 4));
        if (head == nullptr) return 0;
        records[stored++] = head;
        // Only as many blocks as there is room for are assembled.
        for (uint64_t k = 1; k <= slices && stored < maxRecords; ++k) {
            const uint64_t from = (k - 1) * blockSize;
            const uint64_t to = k * blockSize < total ? k * blockSize : total;
            TAVIMMessageRecord* block =
                recordOf(makeBlock(k, message->messageBytes + from, static_cast<uint32_t>(to - from)));
            if (block == nullptr) break;
            records[stored++] = block;
        }
    } catch (...) {
        // Out of memory: the blocks made so far are the result.
    }
    return stored;
}

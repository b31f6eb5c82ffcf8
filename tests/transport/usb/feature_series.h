#pragma once
// A request sent as a block series through the flat interface, and the check
// that the feature reports a real device received carry it whole: shared by
// the tests against real devices on Linux and under Wine.

#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavim::test {

// Sends a 300-byte request as blocks whose slices fill a 64-byte report
// exactly (15 bytes of block framing + 49). Returns the request's bytes;
// count is the number of blocks sent (0 when building them failed).
inline std::vector<uint8_t> sendRequestAsBlockSeries(int& count) {
    count = 0;
    std::vector<uint8_t> payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    TAVIMMessageRecord* message = CreateTAVIMRequestMessage(1, 0x22, 0xC4, payload.data(), 300);
    EXPECT_NE(message, nullptr);
    if (message == nullptr) return {};
    const std::vector<uint8_t> original(message->messageBytes, message->messageBytes + message->messageLength);
    TAVIMMessageRecord* blocks[16] = {};
    const int built = BuildTAVIMBlockMessages(message, 49, blocks, 16);
    EXPECT_EQ(built, static_cast<int>((original.size() + 48) / 49 + 1));
    for (int i = 0; i < built; ++i) EXPECT_EQ(sendTAVIMMessage(blocks[i]), TAVIM_SEND_OK) << "block " << i;
    for (int i = 0; i < built; ++i) ReleaseTAVIMMessage(blocks[i]);
    ReleaseTAVIMMessage(message);
    count = built > 0 ? built : 0;
    return original;
}

// Each report: 05, then C0 01 01 C1 01 01 C2 01 10 C4 <n> <block> <slice
// length> <slice>; the head block announces the length, the others' slices
// join to the request.
inline void expectBlockSeriesJoins(const std::vector<std::vector<uint8_t>>& reports,
                                   const std::vector<uint8_t>& original) {
    std::vector<uint8_t> joined;
    uint32_t announced = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::vector<uint8_t>& r = reports[i];
        SCOPED_TRACE("report " + std::to_string(i));
        ASSERT_EQ(r.size(), 65u);
        ASSERT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 11),
                  std::vector<uint8_t>({0x05, 0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4}));
        const unsigned number = r[12] | r[13] << 8;
        const unsigned slice = r[14] | r[15] << 8;
        EXPECT_EQ(number, i);
        ASSERT_LE(16 + slice, r.size());
        if (i == 0) {
            ASSERT_EQ(slice, 4u);
            announced = r[16] | r[17] << 8 | r[18] << 16 | static_cast<uint32_t>(r[19]) << 24;
        } else {
            EXPECT_TRUE(slice == 49 || i + 1 == reports.size()) << slice;
            joined.insert(joined.end(), r.begin() + 16, r.begin() + 16 + slice);
        }
    }
    EXPECT_EQ(announced, original.size());
    EXPECT_EQ(joined, original);
}

}  // namespace tavim::test

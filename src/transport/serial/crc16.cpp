/*
 * Computes the check one byte at a time through a 256-entry table built at compile time, so it
 * needs no set-up call.
 */
#include "transport/serial/crc16.h"

#include <array>

namespace tavim {
namespace {

struct CrcTable {
    std::array<uint16_t, 256> value{};
    constexpr CrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i);
            // Eight single-bit steps per entry: i = 1 goes to 0xA001, then 0xF001, and ends as
            // 0xC0C1.
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
            value[i] = crc;
        }
    }
};
constexpr CrcTable kTable{};

}  // namespace

int crc16(const uint8_t* data, int length) {
    if (data == nullptr || length <= 0) return 0;
    uint16_t crc = 0;
    for (int i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable.value[(crc ^ data[i]) & 0xFF]);
    return crc;
}

}  // namespace tavim

#pragma once
// The frame check of the serial line: CRC-16/ARC.

#include <cstdint>

namespace tavim {

// Polynomial 0x8005 processed bit-reflected (0xA001, shifting right), initial
// value 0, no final XOR, over the binary payload. 0 for a length <= 0 or null
// data; "123456789" gives 0xBB3D.
int crc16(const uint8_t* data, int length);

}  // namespace tavim

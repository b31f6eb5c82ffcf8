#pragma once
// The hex text rule of sendDataString.

#include <cstddef>
#include <cstdint>

namespace tavim {

// Room of the conversion buffer: 8192 bytes, so texts up to 16384 digits.
inline constexpr std::size_t kSendTextRoom = 8192;

// Converts text two characters at a time into out: '0'-'9', 'A'-'F', 'a'-'f'
// give 0-15 and every other character 255, and each pair gives
// (first * 16 + second) & 0xFF, so nothing is rejected ("0G" gives 0xFF, a
// blank and "3" give 0xF3). A lone last character is ignored. Returns the byte
// count, or -1 when the text holds more pairs than room (nothing is written
// then, so no partial command can go out).
int convertSendText(const char* text, uint8_t* out, std::size_t room);

}  // namespace tavim

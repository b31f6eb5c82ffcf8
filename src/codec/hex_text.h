#pragma once
// Conversions between bytes and hexadecimal text.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavim {

// Two upper-case digits per byte; the empty text when count <= 0 or bytes is null.
std::string bytesToHex(const uint8_t* bytes, int count);

// Cuts text into two-character pieces (the last one a single character when
// the length is odd) and converts each the way strtol does in base 16, keeping
// the low 8 bits: leading blank, sign, lower case and a stray character all
// behave as strtol makes them. N = (length + 1) / 2 bytes. When out is non-null
// and *count >= N the bytes are written to out, otherwise out is left alone.
// *count is set to N in every case.
void hexToBytes(std::string_view text, uint8_t* out, int* count);

// The byte that strtol(piece, nullptr, 16) gives for the piece {first, second}
// (second may be '\0' for a one-character piece), low 8 bits.
uint8_t hexPieceValue(char first, char second);

// Minimal big-endian bytes of value as hex text; "00" when value <= 0.
std::string intToHex(int32_t value);

// A copy with every character passed through std::toupper (process locale).
std::string toUpperText(std::string_view text);

}  // namespace tavim

/*
 * Turns hex text into bytes in the caller's buffer, comparing the pair count with the room once,
 * before the loop writes unchecked.
 */
#include "api/send_text.h"

#include <cstring>

namespace tavim {
namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 255;
}

}  // namespace

int convertSendText(const char* text, uint8_t* out, std::size_t room) {
    const std::size_t pairs = std::strlen(text) / 2;
    if (pairs > room) return -1;
    for (std::size_t i = 0; i < pairs; ++i) {
        // The mask drops what a 255 digit carries past eight bits: "G1" gives 255 * 16 + 1 =
        // 0xFF1, stored as 0xF1.
        out[i] = static_cast<uint8_t>((digitValue(text[2 * i]) * 16 + digitValue(text[2 * i + 1])) & 0xFF);
    }
    return static_cast<int>(pairs);
}

}  // namespace tavim

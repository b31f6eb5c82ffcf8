/*
 * Converts between hex text and bytes. Parsing goes one character at a time and remembers the
 * first digit of a pair until the second completes it; printing gives upper-case digits without
 * separators.
 */
#include "hex_input.h"

namespace tavimctl {
namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == '-'; }

}  // namespace

std::optional<Bytes> parseHex(std::string_view text, std::string& error) {
    Bytes out;
    // The first digit of a pair, or -1 between pairs: in "4F" it becomes 4, then 4 * 16 + 15 gives
    // 79 and it returns to -1.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (separator(c)) {
            // Separators may stand between pairs but not inside one: "4 F" fails at position 2,
            // counted from 1.
            if (high >= 0) {
                error = "a lone hex digit before position " + std::to_string(i + 1);
                return std::nullopt;
            }
            continue;
        }
        const int d = digit(c);
        if (d < 0) {
            error = std::string("'") + c + "' at position " + std::to_string(i + 1) + " is not a hex digit";
            return std::nullopt;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "odd number of hex digits";
        return std::nullopt;
    }
    return out;
}

std::string toHex(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace tavimctl

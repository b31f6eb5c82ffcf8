#include "codec/hex_text.h"

#include <array>
#include <cctype>

namespace tavim {
namespace {

constexpr int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// strtol skips leading white space (the C locale's six characters), takes one
// optional sign, then as many base-16 digits as follow. In a piece of at most
// two characters that leaves only these cases.
constexpr uint8_t pieceRule(char a, char b) {
    const bool aSpace = a == ' ' || (a >= '\t' && a <= '\r');
    if (aSpace || a == '+') {
        const int d = digitValue(b);
        return d < 0 ? 0 : static_cast<uint8_t>(d);
    }
    if (a == '-') {
        const int d = digitValue(b);
        return d < 0 ? 0 : static_cast<uint8_t>(-d & 0xFF);
    }
    const int high = digitValue(a);
    if (high < 0) return 0;
    const int low = digitValue(b);
    return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}

// Every two-character piece has its answer in this table, so decoding costs
// one lookup per byte. It is filled once, at first use (too large for a
// compile-time table within the compilers' evaluation limits).
struct PieceTable {
    std::array<uint8_t, 65536> value{};
    PieceTable() {
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b)
                value[a * 256 + b] = pieceRule(static_cast<char>(a), static_cast<char>(b));
    }
};
const std::array<uint8_t, 65536>& pieces() {
    static const PieceTable table;
    return table.value;
}

uint8_t lookup(const std::array<uint8_t, 65536>& table, char a, char b) {
    return table[static_cast<uint8_t>(a) * 256 + static_cast<uint8_t>(b)];
}

struct ByteDigits {
    std::array<char, 512> digits{};
    constexpr ByteDigits() {
        const char* hex = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            digits[2 * i] = hex[i >> 4];
            digits[2 * i + 1] = hex[i & 15];
        }
    }
};
constexpr ByteDigits kDigits{};

}  // namespace

uint8_t hexPieceValue(char first, char second) { return lookup(pieces(), first, second); }

std::string bytesToHex(const uint8_t* bytes, int count) {
    if (bytes == nullptr || count <= 0) return {};
    try {
        std::string text(static_cast<std::size_t>(count) * 2, '\0');
        char* out = text.data();
        for (int i = 0; i < count; ++i) {
            out[2 * i] = kDigits.digits[2 * bytes[i]];
            out[2 * i + 1] = kDigits.digits[2 * bytes[i] + 1];
        }
        return text;
    } catch (...) {
        return {};  // out of memory: the empty text
    }
}

void hexToBytes(std::string_view text, uint8_t* out, int* count) {
    if (count == nullptr) return;
    const std::size_t n = (text.size() + 1) / 2;
    const bool fits = out != nullptr && *count >= 0 && static_cast<std::size_t>(*count) >= n;
    *count = static_cast<int>(n);
    if (!fits) return;
    const std::size_t pairs = text.size() / 2;
    const char* p = text.data();
    const auto& table = pieces();
    for (std::size_t i = 0; i < pairs; ++i) out[i] = lookup(table, p[2 * i], p[2 * i + 1]);
    if (text.size() % 2 != 0) out[pairs] = lookup(table, p[text.size() - 1], '\0');
}

std::string intToHex(int32_t value) {
    if (value <= 0) return "00";
    uint8_t bytes[4];
    int count = 0;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t b = static_cast<uint8_t>((static_cast<uint32_t>(value) >> shift) & 0xFF);
        if (b != 0) started = true;
        if (started) bytes[count++] = b;
    }
    return bytesToHex(bytes, count);
}

std::string toUpperText(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

}  // namespace tavim

/*
 * Checks the conversions between bytes, hex text and integers against tables of literal results
 * and, for one function, against strtol itself. Decoding takes the text in pieces of two
 * characters, and a piece gives what strtol reads from it in base 16, cut to its low 8 bits. The
 * decode helper calls hexToBytes once to learn the size and again to fill the room.
 */
#include "codec/hex_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace tavim {
namespace {

// With a null room the first call just sets count. The second call passes that count back in as
// the size of the room, so the order of the two calls matters.
std::vector<uint8_t> decode(const std::string& text) {
    int count = 0;
    hexToBytes(text, nullptr, &count);
    std::vector<uint8_t> out(static_cast<std::size_t>(count));
    hexToBytes(text, out.data(), &count);
    return out;
}

TEST(HexText, BytesToHexWritesTwoUpperCaseDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x7F, 0x80, 0xFF, 0x0A};
    EXPECT_EQ(bytesToHex(bytes, 5), "007F80FF0A");
    EXPECT_EQ(bytesToHex(bytes, 0), "");
    EXPECT_EQ(bytesToHex(bytes, -3), "");
    EXPECT_EQ(bytesToHex(nullptr, 4), "");
}

TEST(HexText, HexToBytesCases) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"0aff", {0x0A, 0xFF}},
        {"ABC", {0xAB, 0x0C}},  // odd length: the last piece is one character
        {"zz", {0x00}},         // no leading hex digit
        {"", {}},
        {"5z", {0x05}},         // strtol stops at the stray character
        {" 5", {0x05}},         // leading blank skipped
        {"-1", {0xFF}},         // sign, low 8 bits kept
        {"+F", {0x0F}},
        {"0x", {0x00}},         // a prefix without digits reads the 0
        {"12 34", {0x12, 0x03, 0x04}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << '"' << c.text << '"';
}

// The count is the room's size going in and the size needed coming out. With 1 given for a
// two-byte result the room keeps its 55 fill; with 2 it is written.
TEST(HexText, HexToBytesWritesNothingIntoTooSmallRoom) {
    uint8_t room[2] = {0x55, 0x55};
    int count = 1;
    hexToBytes("ABC", room, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(room[0], 0x55);
    EXPECT_EQ(room[1], 0x55);
    count = 2;
    hexToBytes("ABC", room, &count);
    EXPECT_EQ(room[0], 0xAB);
    EXPECT_EQ(room[1], 0x0C);
}

// The table must give exactly what strtol gives for every possible piece.
TEST(HexText, EveryPieceMatchesStrtol) {
    // The first character starts at 1 because a zero there would be an empty string. The second
    // may be 0, which stands for the lone last character of an odd text.
    for (int a = 1; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char piece[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            const auto expected = static_cast<uint8_t>(std::strtol(piece, nullptr, 16) & 0xFF);
            ASSERT_EQ(hexPieceValue(piece[0], piece[1]), expected) << "piece " << a << "," << b;
        }
    }
}

// Whole bytes, so 256 gives 0100 and not 100. Negative numbers are written like zero, as 00.
TEST(HexText, IntToHexWritesMinimalBigEndianBytes) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "00"},   {-5, "00"},       {1, "01"},        {16, "10"},       {196, "C4"},
        {255, "FF"}, {256, "0100"},    {300, "012C"},    {65536, "010000"}, {2147483647, "7FFFFFFF"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(intToHex(value), text) << value;
}

TEST(HexText, ToUpperText) { EXPECT_EQ(toUpperText("serial://port=com3"), "SERIAL://PORT=COM3"); }

}  // namespace
}  // namespace tavim

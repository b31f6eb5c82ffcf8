/*
 * Checks the encoding and parsing of tag-length-value elements. Parsed elements are copied into a
 * local struct that gtest can compare and print, so a table row is simply a list of expected
 * elements. Tags and values are hex text with two digits a byte, while lengths count bytes.
 * Parsing gives a flat list in which a constructed element is followed by the elements inside it,
 * and findElementValue reaches nested tags through that list.
 */
#include "codec/tlv.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavim {
namespace {

// The length is the one the bytes declare, so it can differ from the size of value when the input
// is cut short.
struct Expected {
    std::string tag;
    std::string value;
    int32_t length;
};

// Keeps the order of parseElements, which the comparisons depend on.
std::vector<Expected> parse(const std::vector<uint8_t>& bytes) {
    std::vector<Expected> out;
    for (const TLVElement& e : parseElements(bytes.data(), static_cast<int>(bytes.size())))
        out.push_back({e.tag, e.value, e.length});
    return out;
}

bool operator==(const Expected& a, const Expected& b) {
    return a.tag == b.tag && a.value == b.value && a.length == b.length;
}
std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << "(" << e.tag << ", " << e.value << ", " << e.length << ")";
}

// Up to 127 the length is a single byte. From 128 on, the first byte is 80 hex plus the number of
// length bytes, so 300 gives 82 01 2C.
TEST(Tlv, EncodeLengthUsesTheShortestDefiniteForm) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "00"},         {4, "04"},           {127, "7F"},           {128, "8180"},
        {200, "81C8"},     {255, "81FF"},       {256, "820100"},       {300, "82012C"},
        {65535, "82FFFF"}, {65536, "83010000"}, {16777215, "83FFFFFF"}, {16777216, "8401000000"},
    };
    for (const auto& [length, text] : cases) EXPECT_EQ(encodeLength(length), text) << length;
}

// The -1 passed as length does not reach the output; the length comes from the value. 400 digits
// are 200 bytes, written as 81 C8.
TEST(Tlv, EncodeElement) {
    EXPECT_EQ(encodeElement(TLVElement("C1", "01", -1)), "C10101");
    const std::string value(400, 'A');
    EXPECT_EQ(encodeElement(TLVElement("C4", value, -1)), "C481C8" + value);
}

TEST(Tlv, ParseElementsCases) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Expected> elements;
    };
    // A value cut short keeps its declared length 5 with the two bytes that are there. A length of
    // 80 counts as 0, and a tag with no length byte behind it gives no element. Four length bytes
    // of FF read as -1 in an int32, and the value is then whatever remains.
    const Case cases[] = {
        {"two primitives", {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01}, {{"C0", "01", 1}, {"C1", "01", 1}}},
        {"leading fill", {0x00, 0x00, 0xC4, 0x01, 0xAA}, {{"C4", "AA", 1}}},
        {"fill inside a tag", {0xDF, 0x00, 0x01, 0x01, 0xAA}, {{"DF01", "AA", 1}}},
        {"multi-byte tag", {0xDF, 0x81, 0x01, 0x02, 0xAA, 0xBB}, {{"DF8101", "AABB", 2}}},
        {"constructed", {0xE0, 0x04, 0xC4, 0x02, 0xAA, 0xBB}, {{"E0", "C402AABB", 4}, {"C4", "AABB", 2}}},
        {"value cut short", {0xC4, 0x05, 0xAA, 0xBB}, {{"C4", "AABB", 5}}},
        {"length 80", {0xC4, 0x80}, {{"C4", "", 0}}},
        {"tag at the end", {0xC0, 0x01, 0x01, 0xC1}, {{"C0", "01", 1}}},
        {"single byte", {0xC0}, {}},
        {"five length bytes keep the last four", {0xC4, 0x85, 0x01, 0x00, 0x00, 0x00, 0x02, 0xAA},
         {{"C4", "AA", 2}}},
        {"huge declared length", {0xC4, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, {{"C4", "AA", -1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.bytes), c.elements) << c.name;
}

TEST(Tlv, LongFormLength) {
    std::vector<uint8_t> bytes = {0xC4, 0x82, 0x01, 0x00};
    bytes.insert(bytes.end(), 256, 0x5A);
    const auto elements = parse(bytes);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].length, 256);
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += "5A";
    EXPECT_EQ(elements[0].value, expected);
}

TEST(Tlv, NullBytesGiveNoElements) { EXPECT_TRUE(parseElements(nullptr, 10).empty()); }

// A tag of continuation bytes longer than the tag room is read past without
// writing outside the room; the kept part is the first 56 bytes.
TEST(Tlv, OverlongTagStaysInsideItsRoom) {
    // 1F has its five low bits set, so the tag goes on in the next bytes. The 81 bytes have the
    // high bit set and continue it; the first 01 ends it, the second 01 is the length and AA the
    // value.
    std::vector<uint8_t> bytes = {0x1F};
    bytes.insert(bytes.end(), 100, 0x81);
    bytes.insert(bytes.end(), {0x01, 0x01, 0xAA});
    const auto elements = parse(bytes);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].tag.size(), 2 * kTagRoom);
    EXPECT_EQ(elements[0].value, "AA");
}

// The list holds C0, E0 and the C4 from inside E0. A tag that is not in the list gives an empty
// string, not an error.
TEST(Tlv, FindElementValueIgnoresCaseOfTheTagAskedFor) {
    const std::vector<uint8_t> bytes = {0xC0, 0x01, 0x01, 0xE0, 0x03, 0xC4, 0x01, 0x07};
    const ElementList list = parseElements(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(findElementValue(list, "c4"), "07");  // found inside the constructed element
    EXPECT_EQ(findElementValue(list, "C3"), "");
}

}  // namespace
}  // namespace tavim

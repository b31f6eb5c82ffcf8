/*
 * Checks the conversion between UTF-8 and UTF-16 in both directions. A table of named cases feeds
 * utf8ToUtf16 with valid and malformed bytes, and plain tests cover utf16ToUtf8 and the round trip
 * through both. Malformed input must never fail: U+FFFD takes its place and the characters around
 * it survive.
 */
#include "utf8_text.h"

#include <gtest/gtest.h>

namespace {

using tavimj::utf16ToUtf8;
using tavimj::utf8ToUtf16;

struct Decoding {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// GoogleTest finds this by argument lookup and prints the name instead of raw, possibly malformed
// bytes.
void PrintTo(const Decoding& decoding, std::ostream* out) { *out << decoding.name; }

class Utf8Decoding : public ::testing::TestWithParam<Decoding> {};

TEST_P(Utf8Decoding, GivesTheRightCharacters) { EXPECT_EQ(utf8ToUtf16(GetParam().utf8), GetParam().utf16); }

// Malformed input gives one U+FFFD per byte, not per sequence: the cut E2 84 gives two. Split
// literals such as "\xFF" "B" stop the hex escape from swallowing the next letter.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Decoding,
    ::testing::Values(Decoding{"Ascii", "COM3", u"COM3"}, Decoding{"Empty", "", u""},
                      Decoding{"TwoAndThreeBytes", "Z\xC3\xA4hler \xE2\x84\x96", u"Z\u00e4hler \u2116"},
                      Decoding{"FourBytesBecomeASurrogatePair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                      Decoding{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                      Decoding{"Latin1Byte", "A\xFF" "B", u"A\uFFFDB"},
                      Decoding{"CutAtTheEnd", "A\xE2\x84", u"A\uFFFD\uFFFD"},
                      Decoding{"LoneContinuation", "\x80" "A", u"\uFFFDA"},
                      Decoding{"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                      Decoding{"OverlongThreeBytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                      Decoding{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      Decoding{"BeyondUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Decoding{"LeadFollowedByAscii", "\xC3" "A", u"\uFFFDA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16Encoding, IsPlainUtf8) {
    EXPECT_EQ(utf16ToUtf8(u"IP://127.0.0.1:5000"), "IP://127.0.0.1:5000");
    EXPECT_EQ(utf16ToUtf8(u"Z\u00e4hler \u2116"), "Z\xC3\xA4hler \xE2\x84\x96");
    // A character beyond U+FFFF is four bytes, not two encoded halves.
    EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    const std::u16string loneHigh{u'a', char16_t(0xD83D), u'b'};
    const std::u16string loneLow{char16_t(0xDE00)};
    EXPECT_EQ(utf16ToUtf8(loneHigh), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16ToUtf8(loneLow), "\xEF\xBF\xBD");
}

TEST(Utf16Encoding, RoundTripsEveryCodePoint) {
    // Tries each code point below 0x800, then every 97th.
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 97)) {
        // Lone surrogates come back as U+FFFD, so they cannot round-trip.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::u16string units;
        if (c >= 0x10000) {
            // For U+1F600 the rest is 0xF600: its upper bits 0x3D give D83D, its lower ten 0x200
            // give DE00.
            units = {char16_t(0xD800 | ((c - 0x10000) >> 10)), char16_t(0xDC00 | ((c - 0x10000) & 0x3FF))};
        } else {
            units = {char16_t(c)};
        }
        ASSERT_EQ(utf8ToUtf16(utf16ToUtf8(units)), units) << "code point " << std::hex << uint32_t(c);
    }
}

}  // namespace

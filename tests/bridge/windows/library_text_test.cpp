// The Windows conversion of the library's texts: the ANSI code page both
// ways, with no look-alike characters on the way to the library. The cases
// are written for Windows-1252, the ANSI code page of Wine's default locale.
#include "library_text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

using tavimj::libraryTextToUtf16;
using tavimj::utf16ToLibraryText;

class AnsiText : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GetACP(), 1252u) << "the cases are written for code page 1252"; }
};

TEST_F(AnsiText, LibraryTextsDecodeByTheCodePage) {
    const struct {
        std::string library;
        std::u16string java;
    } cases[] = {
        {"COM3", u"COM3"},
        {"", u""},
        {"M\xDCLLER", u"M\u00DCLLER"},
        {"\x80 \x9F \xFF", u"\u20AC \u0178 \u00FF"},  // not Latin-1, and not read as UTF-8
        {"Z\xC3\xA4hler", u"Z\u00C3\u00A4hler"},       // UTF-8 bytes are two 1252 characters
        {std::string("A\0B", 3), std::u16string(u"A\0B", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(libraryTextToUtf16(c.library), c.java) << c.library;
}

TEST_F(AnsiText, JavaTextsEncodeByTheCodePageWithoutLookAlikes) {
    const struct {
        const char* name;
        std::u16string java;
        std::string library;
    } cases[] = {
        {"ascii", u"Serial://PORT=COM3,BAUD=9600", "Serial://PORT=COM3,BAUD=9600"},
        {"empty", u"", ""},
        {"in the code page", u"M\u00DCLLER \u20AC\u0178", "M\xDCLLER \x80\x9F"},
        // Best fit would write "COM1", "A", "127.0.0.1".
        {"full-width digit", u"COM\uFF11", "COM?"},
        {"A with macron", u"\u0100", "?"},
        {"full-width address", u"\uFF11\uFF12\uFF17.0.0.1", "???.0.0.1"},
        {"lone surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a?b"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16ToLibraryText(c.java), c.library) << c.name;
}

// Every byte a device may report comes back as the same byte when Java hands
// the text back (an address taken from a device list opens that device).
TEST_F(AnsiText, EveryByteRoundTrips) {
    for (int byte = 1; byte <= 0xFF; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        EXPECT_EQ(utf16ToLibraryText(libraryTextToUtf16(text)), text) << "byte " << byte;
    }
}

}  // namespace

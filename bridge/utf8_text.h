#pragma once
// Conversions between UTF-8 and UTF-16: the library's texts on Linux, and on
// Windows when the ANSI code page is UTF-8 (library_text.h).

#include <string>
#include <string_view>

namespace tavimj {

// Decodes UTF-8 into UTF-16. Bytes that do not form a well-formed UTF-8
// sequence (a Latin-1 byte, an overlong form, an encoded surrogate, a cut
// sequence) each become U+FFFD, so any text a device reports gives a valid
// Java string.
std::u16string utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8. A lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace tavimj

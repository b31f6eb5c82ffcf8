#pragma once
// Conversions between the device library's 8-bit texts and Java's UTF-16.
// The library's texts are in the encoding the system's byte-string calls
// use: UTF-8 on Linux, the ANSI code page on Windows (the A-form calls that
// open ports and devices and read HID strings). Each build links the one
// implementation for its system, from platform/<system>/library_text.cpp.

#include <string>
#include <string_view>

namespace tavimj {

// Decodes a text the library hands out. Bytes that do not form a character
// become U+FFFD, so any text a device reports gives a valid Java string.
std::u16string libraryTextToUtf16(std::string_view text);

// Encodes a Java text for the library. A character the encoding cannot hold
// (a lone surrogate; on Windows any character outside the ANSI code page)
// becomes a replacement ("?" on Windows, U+FFFD on Linux), never a look-alike
// character, so an address with one names no port, device or host other
// than the one asked for.
std::string utf16ToLibraryText(std::u16string_view text);

}  // namespace tavimj

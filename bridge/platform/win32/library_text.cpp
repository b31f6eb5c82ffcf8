// The library's texts on Windows are in the ANSI code page: TAVIM.dll opens
// ports and devices with CreateFileA and turns HID strings into 8-bit texts
// with the A-form conversions. A system whose ANSI code page is UTF-8 gets
// the UTF-8 conversion.
#include "library_text.h"

#include <windows.h>

#include <climits>
#include <stdexcept>

#include "utf8_text.h"

namespace tavimj {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The conversion calls count in int.
int checkedLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long to convert");
    return static_cast<int>(size);
}

}  // namespace

std::u16string libraryTextToUtf16(std::string_view text) {
    if (GetACP() == CP_UTF8) return utf8ToUtf16(text);
    if (text.empty()) return {};
    // Without MB_ERR_INVALID_CHARS a byte the code page leaves undefined, or
    // a double-byte character cut short, becomes a default character instead
    // of failing the whole text.
    const int length = checkedLength(text.size());
    const int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) throw std::runtime_error("text not convertible from the ANSI code page");
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(out.data()), needed);
    return out;
}

std::string utf16ToLibraryText(std::u16string_view text) {
    if (GetACP() == CP_UTF8) return utf16ToUtf8(text);
    if (text.empty()) return {};
    // No best fit: by default the conversion writes a look-alike for a
    // character the code page lacks (U+FF11, a full-width 1, as "1"), so
    // "COM<full-width 1>" would open COM1. Such a character, and a lone
    // surrogate, becomes "?" instead, which no port, device path or host
    // name holds, so the open that follows fails.
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = checkedLength(text.size());
    const int needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, "?", nullptr);
    if (needed <= 0) throw std::runtime_error("text not convertible to the ANSI code page");
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, out.data(), needed, "?", nullptr);
    return out;
}

}  // namespace tavimj

// The library's texts on Linux are UTF-8, as the file names and device
// strings of the system are.
#include "library_text.h"

#include "utf8_text.h"

namespace tavimj {

std::u16string libraryTextToUtf16(std::string_view text) { return utf8ToUtf16(text); }

std::string utf16ToLibraryText(std::u16string_view text) { return utf16ToUtf8(text); }

}  // namespace tavimj

#pragma once
// Reading one value from a private-profile (INI) file.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavim::platform {

// The value of key in section of the INI file at path, or fallback when the
// file, the section or the key is missing. Section and key names match without
// regard to ASCII case; blanks around names and values are dropped; a value in
// matching quotes (' or ") loses them. The result holds at most room - 1
// characters, as a buffer of room characters with its terminating NUL would.
std::string readProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t room);

}  // namespace tavim::platform

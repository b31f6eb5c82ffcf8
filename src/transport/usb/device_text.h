#pragma once
// Device strings into the fixed text fields of the records we hand out.

#include <cstddef>
#include <string>

namespace tavim::usb {

// Copies text and its NUL into dest, which holds size bytes (size > 0). A text
// too long for it is cut at the last whole UTF-8 character that fits, so a
// field never ends in half a character.
void copyDeviceText(char* dest, std::size_t size, const std::string& text);

}  // namespace tavim::usb

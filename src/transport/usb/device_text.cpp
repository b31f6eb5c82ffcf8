#include "transport/usb/device_text.h"

#include <cstring>

namespace tavim::usb {

void copyDeviceText(char* dest, std::size_t size, const std::string& text) {
    if (dest == nullptr || size == 0) return;
    std::size_t n = text.find('\0');
    if (n == std::string::npos) n = text.size();
    if (n > size - 1) {
        n = size - 1;
        // Step back over continuation bytes (10xxxxxx) to the start of the
        // character that did not fit.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace tavim::usb

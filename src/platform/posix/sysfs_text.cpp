/*
 * Reads small files whole and turns hex text into numbers, with an empty optional as the sign of
 * failure. readSysfsAttribute builds on readSysfsFile and strips trailing line ends, which
 * parseSysfsHex would refuse as non-digits.
 */
#include "platform/posix/sysfs_text.h"

#include <fstream>
#include <iterator>

namespace tavim::platform {

std::optional<std::string> readSysfsFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<std::string> readSysfsAttribute(const std::filesystem::path& path) {
    std::optional<std::string> text = readSysfsFile(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

std::optional<uint32_t> parseSysfsHex(const std::string& text, uint32_t largest) {
    // Eight hex digits fill 32 bits exactly, so the sum below cannot overflow.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // "f2a7" runs 15, 242, 3882, 62119; leading zeros count toward the eight digits.
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    if (value > largest) return std::nullopt;
    return value;
}

}  // namespace tavim::platform

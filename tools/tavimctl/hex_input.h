#pragma once
// Hex text given on the command line or read from a file: pairs of hex
// digits in either case; blanks, line breaks, ':' and '-' between pairs are
// allowed and ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimctl {

using Bytes = std::vector<uint8_t>;

// The bytes, or nullopt with error saying what is wrong and where.
std::optional<Bytes> parseHex(std::string_view text, std::string& error);

std::string toHex(const uint8_t* bytes, std::size_t count);
inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

}  // namespace tavimctl

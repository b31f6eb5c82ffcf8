#pragma once
// Reading sysfs files: whole files, one-line attributes, hex numbers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavim::platform {

// The whole file; absent when it cannot be read.
std::optional<std::string> readSysfsFile(const std::filesystem::path& path);

// A one-line attribute without its line end; absent when missing or empty.
std::optional<std::string> readSysfsAttribute(const std::filesystem::path& path);

// Hex digits of either case, at most 8, no prefix ("f2a7"); absent for
// anything else or a value above largest.
std::optional<uint32_t> parseSysfsHex(const std::string& text, uint32_t largest);

}  // namespace tavim::platform

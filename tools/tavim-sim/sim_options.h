#pragma once
// The simulator's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_frame.h"

namespace tavim::sim {

struct Options {
    bool tcp = true;
    uint16_t tcpPort = 0;  // 0: a free port
    bool serial = true;
    LineSettings line;
    int notifyMs = 0;      // 0: no notifications
    int dropAfter = 0;     // 0: never drop a link
    double durationSeconds = 0;  // 0: until stopped
    bool quiet = false;
    bool verbose = false;  // also log every byte a framer had to drop
    bool help = false;
};

// nullopt with error set when the arguments are not usable.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

// The address a host opens the serial side with, settings included.
std::string serialAddress(const std::string& devicePath, const LineSettings& line);

}  // namespace tavim::sim

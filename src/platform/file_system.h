#pragma once
// The few file-system questions the library asks.

#include <string>

namespace tavim::platform {

// The process's current directory, in full; "" when it cannot be read.
std::string currentDirectory();

// True when something exists under path (relative paths from the current
// directory).
bool fileExists(const char* path);

}  // namespace tavim::platform

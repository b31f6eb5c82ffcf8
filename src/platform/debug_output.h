#pragma once
// Debugger output: diagnostic lines for developers, never a log file.

namespace tavim::platform {

// Writes one line to the platform's debugger output. On POSIX the line goes to
// standard error, and only while the environment variable TAVIM_DEBUG is set.
void debugOutput(const char* text);

// False when debugOutput would write nothing, so a caller can skip building
// a costly line (POSIX: TAVIM_DEBUG is not set; Windows: always true).
bool debugOutputWanted();

}  // namespace tavim::platform

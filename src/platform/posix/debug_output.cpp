/*
 * Prints diagnostic lines to standard error, looking TAVIM_DEBUG up on each call; an empty value
 * counts as set.
 */
#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>

namespace tavim::platform {

void debugOutput(const char* text) {
    if (text == nullptr || std::getenv("TAVIM_DEBUG") == nullptr) return;
    std::fprintf(stderr, "%s\n", text);
}

bool debugOutputWanted() { return std::getenv("TAVIM_DEBUG") != nullptr; }

}  // namespace tavim::platform

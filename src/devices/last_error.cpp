#include "devices/last_error.h"

#include <cstring>

namespace tavim {
namespace {

// A plain buffer: a thread-local with a destructor can hang thread exit in a
// DLL built with mingw-w64. Longer texts are cut.
constexpr std::size_t kRoom = 2048;
thread_local char lastError[kRoom];

}  // namespace

int failWith(int code, std::string text) {
    const std::size_t n = text.size() < kRoom - 1 ? text.size() : kRoom - 1;
    std::memcpy(lastError, text.data(), n);
    lastError[n] = '\0';
    return code;
}

const char* lastErrorText() { return lastError; }

}  // namespace tavim

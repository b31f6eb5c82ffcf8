#include "devices/last_error.h"

namespace tavim {
namespace {
thread_local std::string lastError;
}

int failWith(int code, std::string text) {
    try {
        lastError = std::move(text);
    } catch (...) {
        // No memory for the text: the code still tells the cause.
    }
    return code;
}

const char* lastErrorText() { return lastError.c_str(); }

}  // namespace tavim

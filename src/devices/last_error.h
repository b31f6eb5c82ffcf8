#pragma once
// The text of the last failure on each thread, for tavim_last_error (cut
// to 2 KiB).

#include <string>

namespace tavim {

// Records text as this thread's last failure and returns code, so a failing
// export reads `return failWith(TAVIM_E_CLOSED, ...)`.
int failWith(int code, std::string text);
const char* lastErrorText();

}  // namespace tavim

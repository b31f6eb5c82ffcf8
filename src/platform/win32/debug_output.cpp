#include "platform/debug_output.h"

#include <windows.h>

namespace tavim::platform {

// The debugger output is always written: with no debugger attached the call
// costs next to nothing, and a developer can watch it with a debug viewer.
void debugOutput(const char* text) {
    if (text == nullptr) return;
    OutputDebugStringA(text);
}

bool debugOutputWanted() { return true; }

}  // namespace tavim::platform

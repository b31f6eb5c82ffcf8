// tavim_capture_start and tavim_capture_stop: the process-wide capture.
#include <tavim/devices.h>

#include <string>

#include "capture/capture.h"
#include "devices/last_error.h"

using tavim::failWith;

extern "C" TAVIM_API int tavim_capture_start(const char* path) {
    try {
        if (path == nullptr || *path == 0) return failWith(TAVIM_E_ARGUMENT, "tavim_capture_start: no path");
        std::string error;
        switch (tavim::capture::start(path, &error)) {
        case tavim::capture::StartResult::started: return TAVIM_OK;
        case tavim::capture::StartResult::busy:
            return failWith(TAVIM_E_BUSY, "tavim_capture_start: a capture runs already");
        case tavim::capture::StartResult::refused: return failWith(TAVIM_E_ACCESS, error);
        case tavim::capture::StartResult::noThread: return failWith(TAVIM_E_MEMORY, error);
        }
        return TAVIM_E_ARGUMENT;
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_capture_start: out of memory");
    }
}

extern "C" TAVIM_API int tavim_capture_stop(void) {
    try {
        if (!tavim::capture::stop()) return failWith(TAVIM_E_CLOSED, "tavim_capture_stop: no capture runs");
        return TAVIM_OK;
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_capture_stop: out of memory");
    }
}

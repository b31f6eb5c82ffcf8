// tavim_watch_start and tavim_watch_stop: argument checks, the reason texts
// and the handle's life; the watch itself is DeviceWatch.
#include <tavim/devices.h>

#include <memory>
#include <new>
#include <string>

#include "devices/device_watch.h"
#include "devices/last_error.h"

using tavim::failWith;

extern "C" {

TAVIM_API int tavim_watch_start(int type, int flags,
                                int (*callback)(const tavim_device_info* device, int event, void* user), void* user,
                                tavim_watch** watch) {
    if (watch != nullptr) *watch = nullptr;
    if (watch == nullptr || callback == nullptr) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_watch_start: callback or watch is NULL");
    }
    if (type != TAVIM_CONNECTION_USB && type != TAVIM_CONNECTION_SERIAL) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_watch_start: type " + std::to_string(type) +
                                              " is neither TAVIM_CONNECTION_USB nor TAVIM_CONNECTION_SERIAL");
    }
    if ((flags & ~TAVIM_WATCH_ENUMERATE) != 0) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_watch_start: unknown flags " + std::to_string(flags));
    }
    tavim_watch* handle = nullptr;
    std::shared_ptr<tavim::DeviceWatch> state;
    try {
        state = std::make_shared<tavim::DeviceWatch>(type, flags, callback, user);
        handle = new tavim_watch{state};
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_watch_start: out of memory");
    }
    // Set before the thread starts: its first callback may stop the watch.
    // From then on the handle may be gone at any moment; the local state
    // keeps the watch alive until start returns.
    *watch = handle;
    std::string why;
    const int result = state->start(why);
    if (result != TAVIM_OK) {
        *watch = nullptr;
        delete handle;
        return failWith(result, std::move(why));
    }
    return TAVIM_OK;
}

TAVIM_API int tavim_watch_stop(tavim_watch* watch) {
    if (watch == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_watch_stop: watch is NULL");
    const std::shared_ptr<tavim::DeviceWatch> state = std::move(watch->state);
    delete watch;
    try {
        state->stop();
    } catch (...) {
        // join fails only for a thread that cannot be joined: nothing runs.
    }
    return TAVIM_OK;
}

}  // extern "C"

/*
 * Runs work on a detached std::thread; a failure to start it comes back as false.
 */
#include "platform/detached_thread.h"

#include <thread>
#include <utility>

namespace tavim::platform {

bool startDetachedThread(std::function<void()> work) noexcept {
    try {
        std::thread([work = std::move(work)] {
            // An exception that left the thread's function would end the whole process.
            try {
                work();
            } catch (...) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tavim::platform

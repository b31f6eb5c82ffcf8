#include "platform/detached_thread.h"

#include <process.h>
#include <windows.h>

#include <memory>
#include <utility>

namespace tavim::platform {

namespace {

unsigned __stdcall runWork(void* argument) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
    try {
        (*work)();
    } catch (...) {
    }
    return 0;
}

}  // namespace

// _beginthreadex rather than CreateThread: the C runtime sets itself up for
// the thread. The handle is closed at once; the thread ends by itself.
bool startDetachedThread(std::function<void()> work) noexcept {
    try {
        auto owned = std::make_unique<std::function<void()>>(std::move(work));
        const uintptr_t thread = _beginthreadex(nullptr, 0, runWork, owned.get(), 0, nullptr);
        if (thread == 0) return false;
        owned.release();  // runWork owns it now
        ::CloseHandle(reinterpret_cast<HANDLE>(thread));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tavim::platform

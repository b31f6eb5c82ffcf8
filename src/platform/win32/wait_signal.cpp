#include "platform/wait_signal.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tavim::platform {

namespace {

HANDLE eventOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// Manual reset: it stays signalled until clear, as a level signal must.
WaitSignal::WaitSignal() {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) handle_ = reinterpret_cast<intptr_t>(event);
}

WaitSignal::~WaitSignal() {
    if (valid()) ::CloseHandle(eventOf(handle_));
}

void WaitSignal::set() {
    if (valid()) ::SetEvent(eventOf(handle_));
}

void WaitSignal::clear() {
    if (valid()) ::ResetEvent(eventOf(handle_));
}

int WaitSignal::waitAny(const WaitSignal* const* signals, int count, int timeoutMs) {
    // WaitForMultipleObjects returns the lowest signalled index, as the
    // contract asks; it takes at most MAXIMUM_WAIT_OBJECTS (64) handles, so
    // more are waited on in slices of 64, each checked without waiting in
    // turn until the time is up.
    std::vector<HANDLE> events(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) events[i] = eventOf(signals[i]->handle_);
    if (count <= MAXIMUM_WAIT_OBJECTS) {
        const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(count), events.data(), FALSE, wait);
        if (result == WAIT_TIMEOUT) return kTimedOut;
        if (result < WAIT_OBJECT_0 + static_cast<DWORD>(count)) return static_cast<int>(result - WAIT_OBJECT_0);
        return kFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        for (int from = 0; from < count; from += MAXIMUM_WAIT_OBJECTS) {
            const DWORD n = static_cast<DWORD>(std::min(count - from, static_cast<int>(MAXIMUM_WAIT_OBJECTS)));
            const DWORD result = ::WaitForMultipleObjects(n, events.data() + from, FALSE, 0);
            if (result < WAIT_OBJECT_0 + n) return from + static_cast<int>(result - WAIT_OBJECT_0);
            if (result != WAIT_TIMEOUT) return kFailed;
        }
        if (timeoutMs == 0 || (timeoutMs > 0 && std::chrono::steady_clock::now() >= deadline)) return kTimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tavim::platform

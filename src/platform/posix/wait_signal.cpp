#include "platform/wait_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tavim::platform {

// Non-blocking, so clear can drain the counter without waiting on a clear one.
WaitSignal::WaitSignal() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitSignal::~WaitSignal() {
    if (valid()) ::close(static_cast<int>(handle_));
}

void WaitSignal::set() {
    if (!valid()) return;
    const uint64_t one = 1;
    // The counter only grows until clear reads it: readable either way.
    while (::write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WaitSignal::clear() {
    if (!valid()) return;
    uint64_t count = 0;
    while (::read(static_cast<int>(handle_), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

int WaitSignal::waitAny(const WaitSignal* const* signals, int count, int timeoutMs) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) fds[i] = {static_cast<int>(signals[i]->handle_), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return kFailed;
        if (ready == 0) return kTimedOut;
        for (int i = 0; i < count; ++i) {
            if ((fds[i].revents & POLLIN) != 0) return i;
        }
        return kFailed;  // POLLNVAL or POLLERR only: not a signal of ours
    }
}

}  // namespace tavim::platform

#pragma once
// A level signal that a host's event loop can wait on beside its own: set
// while something waits to be taken, cleared once it is taken. An eventfd on
// Linux (readable, poll POLLIN, while set); a manual-reset event on Windows
// (signalled while set). The signal owns it; a host only waits on it.

#include <cstdint>

namespace tavim::platform {

class WaitSignal {
public:
    // valid() tells whether the system gave one.
    WaitSignal();
    ~WaitSignal();
    WaitSignal(const WaitSignal&) = delete;
    WaitSignal& operator=(const WaitSignal&) = delete;

    bool valid() const { return handle_ != -1; }
    // Idempotent: setting a set signal (or clearing a clear one) changes nothing.
    void set();
    void clear();
    // The file descriptor or HANDLE as a number, -1 without one.
    intptr_t handle() const { return handle_; }

    // Waits up to timeoutMs (negative: no limit, 0: no wait) for one of the
    // signals to be set: the lowest index of those set, kTimedOut, or
    // kFailed when the system's wait failed.
    static constexpr int kTimedOut = -1;
    static constexpr int kFailed = -2;
    static int waitAny(const WaitSignal* const* signals, int count, int timeoutMs);

private:
    intptr_t handle_ = -1;
};

}  // namespace tavim::platform

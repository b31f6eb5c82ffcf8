#pragma once
// Bounded spinning before a wait sleeps. On a machine where waking a
// sleeping thread costs tens of microseconds, a taker that polls its queue
// for a short while catches a delivery that comes soon without that wake-up;
// the putter skips the wake-up when nobody sleeps. A process-wide cap keeps
// many idle devices from spinning many threads: a wait that finds every slot
// taken sleeps at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tavim {

// One of the process's spin slots, held while the thread spins.
class SpinSlot {
public:
    SpinSlot();
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;
    explicit operator bool() const { return held_; }

    // How many threads may spin at once, how many do now, and the most that
    // did at once since resetPeak (for tests).
    static int cap();
    static int spinning();
    static int peak();
    static void resetPeak();

private:
    bool held_ = false;
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls done() until it holds (true) or until passes (false). Gives the core
// away now and then, so a spinner on a busy machine does not hold up the
// thread it waits for.
template <typename Done>
bool spinUntil(std::chrono::steady_clock::time_point until, Done&& done) {
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        if (i % 64 != 0) {
            cpuRelax();
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

// Takes hold's lock, polling for it a short while before sleeping on it.
// For a lock that the other side holds only for moments (a put, a take): a
// thread that sleeps on the mutex pays a wake-up, tens of microseconds on a
// virtual machine, and the holder a system call to wake it.
inline void lockPolling(std::unique_lock<std::mutex>& hold) {
    for (int i = 0; i < 2000; ++i) {
        if (hold.try_lock()) return;
        cpuRelax();
    }
    hold.lock();
}

// With hold's lock released, polls changes (a count the other side raises,
// under the lock, at each change a waiter may be ready after) until ready()
// holds or until passes; returns with the lock held. Spins only with a slot
// of the process's cap.
template <typename Ready>
void spinUnlocked(std::unique_lock<std::mutex>& hold, const std::atomic<uint64_t>& changes, const Ready& ready,
                  std::chrono::steady_clock::time_point until) {
    const SpinSlot slot;
    if (!slot) return;
    while (!ready()) {
        const uint64_t seen = changes.load(std::memory_order_relaxed);
        hold.unlock();
        const bool changed = spinUntil(until, [&] { return changes.load(std::memory_order_acquire) != seen; });
        lockPolling(hold);  // the other side raised the count under the lock
        if (!changed) return;
    }
}

}  // namespace tavim

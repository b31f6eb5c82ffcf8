/*
 * Keeps a process-wide count of spinning threads and grants a slot only while that count is below
 * the cap. The constructor tries to raise the count, the destructor lowers it again if it was
 * raised, and a separate peak follows the highest count.
 */
#include "devices/spin_wait.h"

#include <algorithm>

namespace tavim {
namespace {

std::atomic<int> spinners{0};
std::atomic<int> mostSpinners{0};

// A quarter of the cores, 1 to 4: spinners never crowd out the readers and
// callbacks they wait for.
int spinCap() {
    // hardware_concurrency may return 0 when unknown, which the clamp lifts to 1; 12 cores give 3.
    static const int cap = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 4), 1, 4);
    return cap;
}

}  // namespace

SpinSlot::SpinSlot() {
    int now = spinners.load(std::memory_order_relaxed);
    while (now < spinCap()) {
        // A failed exchange reloads now, so the cap is tested again before the next try.
        if (spinners.compare_exchange_weak(now, now + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            held_ = true;
            int most = mostSpinners.load(std::memory_order_relaxed);
            while (most < now + 1 && !mostSpinners.compare_exchange_weak(most, now + 1, std::memory_order_relaxed)) {
            }
            return;
        }
    }
}

SpinSlot::~SpinSlot() {
    if (held_) spinners.fetch_sub(1, std::memory_order_release);
}

int SpinSlot::cap() { return spinCap(); }
int SpinSlot::spinning() { return spinners.load(std::memory_order_relaxed); }
int SpinSlot::peak() { return mostSpinners.load(std::memory_order_relaxed); }
void SpinSlot::resetPeak() { mostSpinners.store(spinners.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace tavim

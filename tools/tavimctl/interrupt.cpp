#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>

namespace tavimctl {
namespace {

std::atomic<bool> gInterrupted{false};

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// The signals are blocked rather than handled: a handler runs on whichever
// thread the system picks, which may be one of the library's threads asleep
// in a blocking call (where a sanitizer's deferred handler never runs). The
// threads the library starts later inherit the mask, so the signal stays
// pending for the process until interrupted() takes it.
void installInterruptHandlers() {
    const sigset_t set = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool interrupted() {
    if (gInterrupted.load()) return true;
    const sigset_t set = interruptSignals();
    const timespec none{0, 0};
    if (sigtimedwait(&set, nullptr, &none) > 0) gInterrupted.store(true);
    return gInterrupted.load();
}

}  // namespace tavimctl

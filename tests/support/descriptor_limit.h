#pragma once
// A process with no free file descriptor, for tests of what an open says
// then (Linux): the descriptor limit lowered to what is open now, so the next
// descriptor anyone asks for is refused with EMFILE; restored on leaving.

#include <sys/resource.h>
#include <unistd.h>

// Present when the build checks dynamic types (-fsanitize=vptr, part of
// -fsanitize=undefined).
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));

namespace tavim::test {

// The type check probes memory through a pipe of its own, which a full
// descriptor table refuses: every check would then report a bad type.
inline bool typeChecksNeedDescriptors() { return &__ubsan_handle_dynamic_type_cache_miss != nullptr; }

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // The lowest free number is where the next open would land.
        const int next = ::dup(0);
        ::close(next);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(next);
        lowered_ = next > 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

}  // namespace tavim::test

#include "platform/load_hook.h"

#include <atomic>

namespace tavim::platform {
namespace {

constinit std::atomic<bool> hookRan{false};

// Constructed when the shared library is loaded (or the program starts, when
// linked statically), destroyed when it is unloaded (or the program ends).
struct LoadHook {
    LoadHook() {
        onLibraryLoad();
        hookRan.store(true);
    }
    ~LoadHook() { onLibraryUnload(); }
    LoadHook(const LoadHook&) = delete;
    LoadHook& operator=(const LoadHook&) = delete;
};

LoadHook hook;

}  // namespace

bool libraryLoadHookRan() { return hookRan.load(); }

bool unloadMayJoinThreads() { return true; }

}  // namespace tavim::platform

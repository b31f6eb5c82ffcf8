#include "platform/load_hook.h"

#include <windows.h>

#include <atomic>

// The start of the module (DLL or program) that this code is linked into;
// the linker provides it.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace tavim::platform {
namespace {

constinit std::atomic<bool> hookRan{false};

bool linkedIntoProgram() { return reinterpret_cast<HMODULE>(&__ImageBase) == GetModuleHandleA(nullptr); }

void runLoadHook() {
    if (!hookRan.exchange(true)) onLibraryLoad();
}

// Inside TAVIM.dll the hook runs from DllMain. A program that links the
// library's code statically gets no DllMain call for it, so there a global
// object does the same work, as on POSIX.
struct ProgramHook {
    ProgramHook() {
        if (linkedIntoProgram()) runLoadHook();
    }
    ~ProgramHook() {
        if (linkedIntoProgram()) onLibraryUnload();
    }
    ProgramHook(const ProgramHook&) = delete;
    ProgramHook& operator=(const ProgramHook&) = delete;
};

ProgramHook programHook;

}  // namespace

bool libraryLoadHookRan() { return hookRan.load(); }

bool unloadMayJoinThreads() { return false; }

}  // namespace tavim::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        tavim::platform::runLoadHook();
        break;
    case DLL_PROCESS_DETACH:
        // reserved is non-null when the whole process is ending: other threads
        // are gone and the system releases Winsock itself, so only an unload
        // by FreeLibrary stops the socket layer.
        if (reserved == nullptr) tavim::onLibraryUnload();
        break;
    default:
        break;  // thread attach and detach: nothing to do
    }
    return TRUE;
}

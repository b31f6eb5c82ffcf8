#include "platform/shared_library.h"

#include <windows.h>

namespace tavim::platform {

LibraryHandle loadLibrary(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    return reinterpret_cast<LibraryHandle>(LoadLibraryA(name));
}

void* findSymbol(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    // GetProcAddress gives a generic function pointer; the caller knows the type.
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unloadLibrary(LibraryHandle library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace tavim::platform

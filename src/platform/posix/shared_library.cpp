#include "platform/shared_library.h"

#include <dlfcn.h>

namespace tavim::platform {

LibraryHandle loadLibrary(const char* name) {
    // dlopen reads the empty name as the main program; here it names nothing,
    // as on Windows, so an empty module token loads no library.
    if (name == nullptr || *name == '\0') return nullptr;
    // RTLD_LOCAL keeps a module's symbols out of the global namespace, so two
    // modules that both export OpenConnection never see each other's.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

void unloadLibrary(LibraryHandle library) {
    if (library != nullptr) dlclose(library);
}

}  // namespace tavim::platform

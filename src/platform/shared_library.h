#pragma once
// Shared libraries loaded at run time: load by name, find a symbol, unload.

namespace tavim::platform {

// Opaque handle of a loaded library; null when nothing is loaded.
using LibraryHandle = void*;

// Loads the library by name, as the platform's loader searches for it (a name
// with a path separator is taken as a path). Null when it cannot be loaded.
LibraryHandle loadLibrary(const char* name);

// The address of the exported symbol, or null when the library lacks it.
void* findSymbol(LibraryHandle library, const char* name);

// Gives back one load of the library. Null does nothing.
void unloadLibrary(LibraryHandle library);

}  // namespace tavim::platform

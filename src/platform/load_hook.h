#pragma once
// The library's load and unload hook. The platform runs tavim::onLibraryLoad
// when the library is loaded and tavim::onLibraryUnload when it is unloaded
// (a global object's constructor and destructor on POSIX, DllMain on Windows).

namespace tavim {

// Defined by the device API: what happens at load and at unload.
void onLibraryLoad();
void onLibraryUnload();

}  // namespace tavim

namespace tavim::platform {

// True once the load hook has run. The device API refers to it so that the
// hook is linked into every program that uses the device functions, also when
// the library's code is linked statically.
bool libraryLoadHookRan();

// True when the unload hook may wait for a library thread to end: POSIX
// (a global object's destructor); not from DllMain, where the loader lock
// that a thread's end needs is held.
bool unloadMayJoinThreads();

}  // namespace tavim::platform

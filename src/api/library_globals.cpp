#include "api/library_globals.h"

#include "capture/capture.h"
#include "platform/load_hook.h"
#include "platform/socket_layer.h"

namespace tavim {

PellionAPI& deviceObject() {
    // Keeps the load hook in programs that link the library's code statically.
    static const bool linked = platform::libraryLoadHookRan() || true;
    (void)linked;
    static PellionAPI* const device = new PellionAPI;
    return *device;
}

PellionDelegate& eventDelegate() {
    static PellionDelegate* const sink = new PellionDelegate;
    return *sink;
}

void onLibraryLoad() {
    // The delegate first, so every event of the device object reaches it.
    deviceObject().setDelegate(&eventDelegate());
    platform::startSocketLayer();
}

void onLibraryUnload() {
    // An open connection is neither closed nor reported here: the host closes
    // the device before it unloads the library. A capture writes what it
    // still holds and its totals, so an ending host leaves a whole file
    // (where the hook may wait for the writer; on Windows the host stops it).
    if (platform::unloadMayJoinThreads()) capture::stop();
    platform::stopSocketLayer();
}

}  // namespace tavim

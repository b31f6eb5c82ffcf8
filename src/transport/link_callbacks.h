#pragma once
// Where a connection of the library's own transports hands what it receives
// and reports its lost link. The opener installs them before the connection's
// reader starts, so the reader never runs without them.

#include <tavim/iConnection.h>

#include "transport/batch_delivery.h"

namespace tavim {

struct LinkCallbacks {
    // Each received message (none: what arrives is dropped).
    DataCallback data = nullptr;
    void* dataContext = nullptr;
    // With in-order delivery and data set: each read's messages at once.
    BatchCallback batch = nullptr;
    void* batchContext = nullptr;
    // The lost link, reported once.
    DisconnectCallback lost = nullptr;
    void* lostContext = nullptr;
};

}  // namespace tavim

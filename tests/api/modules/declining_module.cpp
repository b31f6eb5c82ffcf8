// A connection module that declines every address and counts the offers.
#include <tavim/iConnection.h>

#include <atomic>

namespace {
std::atomic<int> offers{0};
}

extern "C" __attribute__((visibility("default"))) iConnection* OpenConnection(const char*) {
    ++offers;
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) int DecliningOffers() { return offers.load(); }

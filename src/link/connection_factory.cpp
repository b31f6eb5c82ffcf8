#include "link/connection_factory.h"

#include <string>
#include <vector>

#include "transport/transports.h"

namespace tavim {

namespace {

// The factory's answer: a made connection leaves no failure behind, even when
// an opener asked before had taken the address and noted one.
iConnection* made(iConnection* connection, OpenFailure* failure) {
    if (failure != nullptr) *failure = OpenFailure();
    return connection;
}

std::string declinedText(const char* address, const std::vector<std::string>& asked) {
    std::string text = std::string(address) + ": no transport or connection module accepts the address";
    if (asked.empty()) return text;
    text += " (modules asked: ";
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (i > 0) text += ", ";
        text += asked[i];
    }
    return text + ")";
}

}  // namespace

iConnection* createConnection(const char* address, bool* builtIn, const OpenOptions& options, OpenFailure* failure) {
    if (address == nullptr || *address == '\0') address = "USB://";
    if (builtIn != nullptr) *builtIn = true;
    if (iConnection* c = createUsbConnection(address, options, failure)) return made(c, failure);
    if (iConnection* c = createSocketConnection(address, options, failure)) return made(c, failure);
    if (iConnection* c = createSerialConnection(address, options, failure)) return made(c, failure);
    if (builtIn != nullptr) *builtIn = false;
    std::vector<std::string> asked;
    iConnection* c = openThroughModules(address, failure != nullptr ? &asked : nullptr);
    if (c != nullptr) return made(c, failure);  // a module took what a built-in transport refused
    if (failure != nullptr && !failure->set()) noteFailure(failure, platform::Fault::noTransport, declinedText(address, asked));
    return nullptr;
}

}  // namespace tavim

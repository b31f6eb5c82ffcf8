#pragma once
// Why an operation failed, from the OS layer up: one cause and a text. The
// fronts turn the cause into their own result numbers; nothing below them
// knows those numbers.

#include <string>

namespace tavim::platform {

enum class Fault {
    none,         // nothing failed
    argument,     // the address or another argument is unusable
    noTransport,  // no transport or connection module takes the address
    notFound,     // no such port, device or host (a name that does not resolve)
    busy,         // another holder has the port or device
    access,       // no permission
    settings,     // not a port, or the port refused its line settings
    refused,      // the peer refused the connection, or dropped it at once
    timedOut,     // the time limit ran out
    closed,       // closed on this side, or not open
    lost,         // the other side ended the link (closed, reset, hung up, removed)
    wrongKind,    // the path opens but is no device of the kind asked for
    tooLarge,     // more than the report, frame or buffer takes
    failed,       // the system reported another failure
    memory        // out of memory, threads, descriptors or handles
};

// The number of Fault values, for tables over all of them.
inline constexpr int kFaultCount = static_cast<int>(Fault::memory) + 1;

struct Failure {
    Fault fault = Fault::none;
    // What failed, with the system's own message where there is one:
    // "cannot connect to 127.0.0.1:5000: Connection refused".
    std::string message;
};

}  // namespace tavim::platform

#include "devices/fault_codes.h"

#include <tavim/devices.h>

namespace tavim {

int codeOf(platform::Fault fault) {
    using platform::Fault;
    // No default: a new cause without its code does not build.
    switch (fault) {
    case Fault::none: return TAVIM_OK;
    case Fault::argument: return TAVIM_E_ARGUMENT;
    case Fault::noTransport: return TAVIM_E_NO_TRANSPORT;
    case Fault::notFound: return TAVIM_E_NOT_FOUND;
    case Fault::busy: return TAVIM_E_BUSY;
    case Fault::access: return TAVIM_E_ACCESS;
    case Fault::settings: return TAVIM_E_SETTINGS;
    case Fault::refused: return TAVIM_E_REFUSED;
    case Fault::timedOut: return TAVIM_E_TIMEOUT;
    case Fault::closed:
    case Fault::lost: return TAVIM_E_CLOSED;
    // A path that opens as something else names no device of the kind asked.
    case Fault::wrongKind: return TAVIM_E_NOT_FOUND;
    case Fault::tooLarge: return TAVIM_E_TOO_LARGE;
    case Fault::failed: return TAVIM_E_SEND;
    case Fault::memory: return TAVIM_E_MEMORY;
    }
    return TAVIM_E_SEND;
}

}  // namespace tavim

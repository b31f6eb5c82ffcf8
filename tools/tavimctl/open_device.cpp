#include "open_device.h"

#include "address_check.h"
#include "exit_codes.h"

namespace tavimctl {

void printPending(DeviceSession& session, const Printer& out) {
    while (const std::optional<DeviceEvent> e = session.queued()) out.deviceEvent(*e);
}

namespace {

// The library's texts begin with the address; the tool's line names it once.
std::string withoutAddress(const std::string& why, const std::string& address) {
    const std::string prefix = address + ": ";
    return why.rfind(prefix, 0) == 0 ? why.substr(prefix.size()) : why;
}

}  // namespace

int openForCommand(DeviceSession& session, const std::string& address, const Printer& out, int idleMs) {
    std::string why;
    const AddressKind kind = checkAddress(address, why);
    if (kind == AddressKind::Invalid) return out.fail(kExitBadAddress, "bad address " + address + ": " + why);

    const int result = session.open(address, why, idleMs);
    printPending(session, out);
    if (result == TAVIM_OK) return kExitOk;
    // An address of a built-in scheme that passed the check above reached its
    // transport: whatever the library says, the device is what failed.
    // A host name that does not resolve is a mistyped address too.
    if (result == TAVIM_E_ARGUMENT || (result == TAVIM_E_NO_TRANSPORT && kind == AddressKind::Other) ||
        (result == TAVIM_E_NOT_FOUND && kind == AddressKind::Tcp))
        return out.fail(kExitBadAddress, "bad address " + address + ": " + withoutAddress(why, address) +
                                             " (forms: USB://..., IP://host:port, Serial://PORT=...)");
    return out.fail(kExitOpenFailed, "cannot open " + address + ": " + withoutAddress(why, address));
}

}  // namespace tavimctl

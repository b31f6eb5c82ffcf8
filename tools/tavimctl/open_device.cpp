#include "open_device.h"

#include "address_check.h"
#include "exit_codes.h"

namespace tavimctl {

void printPending(DeviceSession& session, const Printer& out) {
    while (const std::optional<DeviceEvent> e = session.next(Clock::now())) out.deviceEvent(*e);
}

int openForCommand(DeviceSession& session, const std::string& address, const Printer& out) {
    std::string why;
    const AddressKind kind = checkAddress(address, why);
    if (kind == AddressKind::Invalid) return out.fail(kExitBadAddress, "bad address " + address + ": " + why);

    const bool opened = session.open(address);
    printPending(session, out);
    if (opened) return kExitOk;
    switch (kind) {
    case AddressKind::Other:
        return out.fail(kExitBadAddress, "bad address " + address +
                                             ": no transport or connection module accepts it (forms: USB://..., "
                                             "IP://a.b.c.d:port, Serial://PORT=...)");
    case AddressKind::Tcp:
        return out.fail(kExitOpenFailed, "cannot open " + address + ": nothing accepted the connection there");
    case AddressKind::Serial:
        return out.fail(kExitOpenFailed, "cannot open " + address + ": the port is missing, in use or refused its settings");
    default:
        return out.fail(kExitOpenFailed, "cannot open " + address + ": no such device, or it refused to open");
    }
}

}  // namespace tavimctl

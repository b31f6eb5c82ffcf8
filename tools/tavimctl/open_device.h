#pragma once
// Opening the device for send and watch, with the failures told apart.

#include <string>

#include "device_session.h"
#include "printer.h"

namespace tavimctl {

// Checks the address, opens it (idleMs: the framing's idle wait of
// tavim_open_options, 0 for its default) and prints the state changes of the open.
// Returns kExitOk when the device is open, else the exit code (bad address,
// or the device refused / could not be reached) after printing the library's
// reason.
int openForCommand(DeviceSession& session, const std::string& address, const Printer& out, int idleMs = 0);

// Prints every event already made (the state changes of an open or close).
void printPending(DeviceSession& session, const Printer& out);

}  // namespace tavimctl

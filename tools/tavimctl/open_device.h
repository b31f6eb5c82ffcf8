#pragma once
// Opening the device for send and watch, with the failures told apart.

#include <string>

#include "device_session.h"
#include "printer.h"

namespace tavimctl {

// Checks the address, opens it and prints the state changes the open
// reported. Returns kExitOk when the device is open, else the exit code
// (bad address, or the device refused / could not be reached).
int openForCommand(DeviceSession& session, const std::string& address, const Printer& out);

// Prints every event still queued (the state changes of a close).
void printPending(DeviceSession& session, const Printer& out);

}  // namespace tavimctl

#pragma once
// The serial ports for the device list.

#include <string>

#include "transport/attached_devices.h"

namespace tavim {

// Where enumerateSerialPorts() looks: /sys/class/tty unless a test points it
// at a fixture tree. Not exported from the shared library.
void setSerialListingRoot(std::string ttyClassRoot);
std::string serialListingRoot();

// Calls visit once per real serial port under ttyClassRoot (stopping early
// when it returns true): address "Serial://PORT=<path>", the path as serial
// number and product ID, scheme "COM://". Returns how many it visited.
int enumerateSerialPortsIn(const std::string& ttyClassRoot, DeviceVisitor visit);

}  // namespace tavim

#pragma once
// The serial ports for the device list.

#include <string>

namespace tavim {

// Where enumerateSerialPorts() looks: /sys/class/tty unless a test points it
// at a fixture tree. Not exported from the shared library.
void setSerialListingRoot(std::string ttyClassRoot);
std::string serialListingRoot();

// Files one device-list entry per real serial port under ttyClassRoot:
// address "Serial://PORT=<path>", the path as serial number and product ID,
// scheme "COM://". Returns how many it filed.
int enumerateSerialPortsIn(const std::string& ttyClassRoot);

}  // namespace tavim

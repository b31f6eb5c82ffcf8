#pragma once
// File names of the configuration file and the Bluetooth LE module, which
// differ between operating systems.

#include <string>

namespace tavim::platform {

// The configuration file "BVTARNIS.INI" in directory.
std::string configurationFilePath(const std::string& directory);

// True when this system is recent enough for the Bluetooth LE module.
bool bluetoothModuleSupported();

// The name to load the Bluetooth LE module by: the 64-bit build's file when it
// lies in the current directory, else the plain name for the loader's search.
std::string bluetoothModuleName();

}  // namespace tavim::platform

#include "platform/module_files.h"

#include "platform/file_system.h"

namespace tavim::platform {

std::string configurationFilePath(const std::string& directory) { return directory + "/BVTARNIS.INI"; }

// Linux has no version requirement for the module; the gate passes.
bool bluetoothModuleSupported() { return true; }

std::string bluetoothModuleName() {
    // dlopen searches the current directory only for a name with a "/", so
    // the file found here is loaded by its relative path.
    if (fileExists("TAVIMBLEx64.so")) return "./TAVIMBLEx64.so";
    return "TAVIMBLE.so";
}

}  // namespace tavim::platform

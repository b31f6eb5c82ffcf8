// Connection modules: shared libraries that export OpenConnection. Those named
// in BVTARNIS.INI are asked in order, then the Bluetooth LE module.
#include <string>
#include <string_view>
#include <vector>

#include "link/connection_factory.h"
#include "platform/file_system.h"
#include "platform/module_files.h"
#include "platform/profile_file.h"
#include "platform/shared_library.h"

namespace tavim {
namespace {

// The configuration value is read as into a buffer of 260 characters.
constexpr std::size_t kValueRoom = 260;

OpenConnectionFunction entryPoint(platform::LibraryHandle library) {
    return reinterpret_cast<OpenConnectionFunction>(platform::findSymbol(library, "OpenConnection"));
}

// Adds name to the list of modules that were asked (when one is kept).
void noteAsked(std::vector<std::string>* asked, const std::string& name) {
    if (asked != nullptr) asked->push_back(name);
}

// Modules that made a connection, and listed modules that declined, stay
// loaded for the life of the process; their handles are not kept.
iConnection* tryListedModule(const std::string& name, const char* address, std::vector<std::string>* asked) {
    platform::LibraryHandle library = platform::loadLibrary(name.c_str());
    if (library == nullptr) return nullptr;
    const OpenConnectionFunction open = entryPoint(library);
    if (open == nullptr) {
        platform::unloadLibrary(library);
        return nullptr;
    }
    noteAsked(asked, name);
    return open(address);
}

iConnection* tryBluetoothModule(const char* address, std::vector<std::string>* asked) {
    if (!platform::bluetoothModuleSupported()) return nullptr;
    const std::string name = platform::bluetoothModuleName();
    platform::LibraryHandle library = platform::loadLibrary(name.c_str());
    if (library == nullptr) return nullptr;
    const OpenConnectionFunction open = entryPoint(library);
    if (open != nullptr) noteAsked(asked, name);
    iConnection* connection = open == nullptr ? nullptr : open(address);
    if (connection == nullptr) platform::unloadLibrary(library);
    return connection;
}

}  // namespace

iConnection* openThroughModules(const char* address, std::vector<std::string>* asked) {
    const std::string directory = platform::currentDirectory();
    if (!directory.empty()) {
        const std::string value =
            platform::readProfileString(platform::configurationFilePath(directory), "MODULE", "CONNECTION", "",
                                        kValueRoom);
        if (!value.empty()) {
            // Every token goes to the loader exactly as it stands: blanks and
            // empty tokens included.
            std::string_view rest(value);
            while (true) {
                const std::size_t end = rest.find(';');
                if (iConnection* c = tryListedModule(std::string(rest.substr(0, end)), address, asked)) return c;
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
    }
    return tryBluetoothModule(address, asked);
}

}  // namespace tavim

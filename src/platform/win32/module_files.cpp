#include "platform/module_files.h"

#include <windows.h>

#include "platform/file_system.h"

namespace tavim::platform {

std::string configurationFilePath(const std::string& directory) { return directory + "\\BVTARNIS.INI"; }

// The Bluetooth LE module needs Windows 8 (6.2) or later. VerifyVersionInfoW
// answers with the version the process is shown; a program without a
// manifest that names newer Windows versions is shown at most 6.2, which
// still passes.
bool bluetoothModuleSupported() {
    OSVERSIONINFOEXW wanted = {};
    wanted.dwOSVersionInfoSize = sizeof(wanted);
    wanted.dwMajorVersion = 6;
    wanted.dwMinorVersion = 2;
    wanted.wServicePackMajor = 0;
    ULONGLONG conditions = 0;
    conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions) !=
           FALSE;
}

// Either name goes to the loader's normal search; the 64-bit build's file is
// preferred when it lies in the current directory.
std::string bluetoothModuleName() {
    if (fileExists("TAVIMBLEx64.DLL")) return "TAVIMBLEx64.DLL";
    return "TAVIMBLE.DLL";
}

}  // namespace tavim::platform

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

#include "platform/serial_port.h"

namespace tavim::platform {
namespace {

// A device set of the set-up interface, destroyed when it goes.
struct DeviceSet {
    HDEVINFO handle;
    explicit DeviceSet(const GUID& classGuid) : handle(SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT)) {}
    ~DeviceSet() {
        if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
};

bool isComName(const char* name) {
    return (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm');
}

}  // namespace

// The COM ports of the "Ports" device class, each by the PortName value of
// its hardware key (COM3); printer ports of the same class are left out. The
// tty class root of other systems means nothing here.
std::vector<std::string> listSerialPorts(const std::string&) {
    std::vector<std::string> names;
    DWORD count = 0;
    SetupDiClassGuidsFromNameA("Ports", nullptr, 0, &count);
    if (count == 0) return names;
    std::vector<GUID> classes(count + 1);
    if (!SetupDiClassGuidsFromNameA("Ports", classes.data(), static_cast<DWORD>(classes.size()), &count))
        return names;
    if (count > classes.size()) count = static_cast<DWORD>(classes.size());

    for (DWORD c = 0; c < count; ++c) {
        DeviceSet devices(classes[c]);
        if (devices.handle == INVALID_HANDLE_VALUE) continue;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        for (DWORD index = 0; SetupDiEnumDeviceInfo(devices.handle, index, &device); ++index) {
            HKEY key = SetupDiOpenDevRegKey(devices.handle, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
            if (key == INVALID_HANDLE_VALUE) continue;
            char name[256] = {};
            DWORD size = sizeof(name) - 1;  // room for a NUL the value may lack
            DWORD type = 0;
            if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ && isComName(name)) {
                names.emplace_back(name);
            }
            RegCloseKey(key);
        }
    }
    return names;
}

// COM<n> by the device path Windows opens it by; \\.\ also reaches ports
// above COM9.
std::string comPortPath(int number) { return "\\\\.\\COM" + std::to_string(number); }

}  // namespace tavim::platform

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devpropdef.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/serial_port.h"
#include "platform/win32/usb_instance_id.h"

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

std::optional<std::string> instanceId(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDA(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::nullopt;
    return std::string(id);
}

// The product string the USB device reported to the bus driver (Windows 7
// and later keep it as a device property). "" when absent.
std::string busReportedProduct(const std::string& usbInstanceId) {
    // DEVPKEY_Device_BusReportedDeviceDesc, spelt out: devpkey.h defines its
    // keys only in the one file that sets INITGUID.
    static const DEVPROPKEY kBusReportedDeviceDesc = {
        {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
    const HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return "";
    std::string product;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    wchar_t wide[256] = {};
    DEVPROPTYPE type = 0;
    if (SetupDiOpenDeviceInfoA(set, usbInstanceId.c_str(), nullptr, 0, &device) &&
        SetupDiGetDevicePropertyW(set, &device, &kBusReportedDeviceDesc, &type, reinterpret_cast<BYTE*>(wide),
                                  sizeof(wide) - sizeof(wchar_t), nullptr, 0) &&
        type == DEVPROP_TYPE_STRING) {
        char narrow[512] = {};
        // In the ANSI code page, as the HID service gives device strings.
        if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow) - 1, nullptr, nullptr) != 0)
            product = narrow;
    }
    SetupDiDestroyDeviceInfoList(set);
    return product;
}

// The USB device a port sits on is the port's own device node or one above
// it: a CDC ACM port is an interface of the USB device (or the device
// itself), a converter's port sits on its own bus driver's node
// ("FTDIBUS\...") below the USB device. The first node whose instance ID is
// a USB device's gives the IDs and serial number. Windows keeps no
// manufacturer string of the device where a program can read it, so that
// stays "".
void readUsbAdapter(DEVINST port, SerialPortInfo& info) {
    constexpr int kMostLevels = 4;
    DEVINST node = port;
    for (int level = 0; level < kMostLevels; ++level) {
        if (const std::optional<std::string> id = instanceId(node)) {
            if (const std::optional<UsbInstanceId> usb = parseUsbInstanceId(*id)) {
                info.vendorId = usb->vendorId;
                info.productId = usb->productId;
                info.serialNumber = usb->serialNumber;
                info.product = busReportedProduct(*id);
                return;
            }
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return;
        node = parent;
    }
}

}  // namespace

// The COM ports of the "Ports" device class, each by the PortName value of
// its hardware key (COM3); printer ports of the same class are left out. The
// tty class root of other systems means nothing here.
std::vector<SerialPortInfo> listSerialPorts(const std::string&) {
    std::vector<SerialPortInfo> ports;
    DWORD count = 0;
    SetupDiClassGuidsFromNameA("Ports", nullptr, 0, &count);
    if (count == 0) return ports;
    std::vector<GUID> classes(count + 1);
    if (!SetupDiClassGuidsFromNameA("Ports", classes.data(), static_cast<DWORD>(classes.size()), &count))
        return ports;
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
            const bool isPort = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                                                 &size) == ERROR_SUCCESS &&
                                type == REG_SZ && isComName(name);
            RegCloseKey(key);
            if (!isPort) continue;
            SerialPortInfo port;
            port.port = name;
            port.path = "\\\\.\\" + port.port;
            readUsbAdapter(device.DevInst, port);
            ports.push_back(std::move(port));
        }
    }
    return ports;
}

// COM<n> by the device path Windows opens it by; \\.\ also reaches ports
// above COM9.
std::string comPortPath(int number) { return "\\\\.\\COM" + std::to_string(number); }

}  // namespace tavim::platform

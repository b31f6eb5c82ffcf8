// The HID service on Windows: the SetupAPI walk of the HID interface class,
// HidD_* for attributes, strings and feature reports, HidP_GetCaps for the
// report lengths, and overlapped ReadFile for input reports.
#include <windows.h>
#include <setupapi.h>
// mingw's HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <mutex>
#include <vector>

#include "platform/hid.h"
#include "platform/win32/system_message.h"

namespace tavim::platform {
namespace {

// Device strings are at most 126 UTF-16 units; 256 units leave room.
constexpr ULONG kStringBytes = 512;

// The open flags of a listing: any access the device grants, shared, so a
// device another program holds still lists.
HANDLE openForListing(const char* path) {
    return CreateFileA(path, MAXIMUM_ALLOWED, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// A device string in the ANSI code page, as Windows programs read texts.
std::optional<std::string> readString(BOOLEAN(__stdcall* read)(HANDLE, PVOID, ULONG), HANDLE device) {
    wchar_t wide[kStringBytes / sizeof(wchar_t)] = {};
    if (!read(device, wide, kStringBytes)) return std::nullopt;
    wide[sizeof(wide) / sizeof(wide[0]) - 1] = L'\0';
    char narrow[kStringBytes] = {};
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow) - 1, nullptr, nullptr) == 0)
        return std::nullopt;
    return std::string(narrow);
}

std::optional<HidAttributes> readAttributes(HANDLE device) {
    HIDD_ATTRIBUTES raw{};
    raw.Size = sizeof(raw);
    if (!HidD_GetAttributes(device, &raw)) return std::nullopt;
    return HidAttributes{raw.VendorID, raw.ProductID, raw.VersionNumber};
}

// The present HID interfaces of the set-up interface, destroyed when it goes.
struct InterfaceSet {
    HDEVINFO handle;
    explicit InterfaceSet(const GUID& hidClass)
        : handle(SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~InterfaceSet() {
        if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
    }
    InterfaceSet(const InterfaceSet&) = delete;
    InterfaceSet& operator=(const InterfaceSet&) = delete;
};

std::optional<std::string> interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return std::nullopt;
    std::vector<unsigned char> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);  // the fixed part only, 8 on x64
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) return std::nullopt;
    buffer.back() = '\0';
    return std::string(detail->DevicePath);
}

class WindowsHidDevice final : public HidDevice {
public:
    explicit WindowsHidDevice(HANDLE handle)
        : handle_(handle),
          readEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          stopEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~WindowsHidDevice() override {
        closeHandle();
        if (readEvent_ != nullptr) CloseHandle(readEvent_);
        if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
    }
    WindowsHidDevice(const WindowsHidDevice&) = delete;
    WindowsHidDevice& operator=(const WindowsHidDevice&) = delete;

    bool usable() const { return readEvent_ != nullptr && stopEvent_ != nullptr; }

    std::optional<HidReportLengths> reportLengths() override {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return std::nullopt;
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(handle_, &preparsed)) return std::nullopt;
        HIDP_CAPS caps{};
        const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
        HidD_FreePreparsedData(preparsed);
        if (status != HIDP_STATUS_SUCCESS) return std::nullopt;
        return HidReportLengths{caps.FeatureReportByteLength, caps.InputReportByteLength};
    }

    std::optional<HidAttributes> attributes() override {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return std::nullopt;
        return readAttributes(handle_);
    }

    std::optional<std::string> string(HidString which) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return std::nullopt;
        switch (which) {
        case HidString::serialNumber: return readString(HidD_GetSerialNumberString, handle_);
        case HidString::product: return readString(HidD_GetProductString, handle_);
        case HidString::manufacturer: return readString(HidD_GetManufacturerString, handle_);
        }
        return std::nullopt;
    }

    std::optional<std::string> indexedString(int index) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_ || index < 0) return std::nullopt;
        wchar_t wide[kStringBytes / sizeof(wchar_t)] = {};
        if (!HidD_GetIndexedString(handle_, static_cast<ULONG>(index), wide, kStringBytes)) return std::nullopt;
        wide[sizeof(wide) / sizeof(wide[0]) - 1] = L'\0';
        char narrow[kStringBytes] = {};
        if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow) - 1, nullptr, nullptr) == 0)
            return std::nullopt;
        return std::string(narrow);
    }

    bool sendFeatureReport(const uint8_t* report, std::size_t length) override {
        std::vector<uint8_t> copy(report, report + length);  // HidD_SetFeature takes a writable buffer
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_ || copy.empty()) return false;
        return HidD_SetFeature(handle_, copy.data(), static_cast<ULONG>(copy.size())) != FALSE;
    }

    HidReadResult readInputReport(uint8_t* buffer, std::size_t capacity, std::size_t& length) override {
        // Room for a whole report whatever the caller's capacity, or the
        // driver refuses the read.
        std::vector<uint8_t> report(capacity < 64 ? 64 : capacity);
        for (;;) {
            DWORD count = 0;
            const HidReadResult result = readOnce(report, count);
            if (result != HidReadResult::report) return result;
            // A read that completes with no bytes brought no report; the
            // device is still there, so read again. Each pass sees stop()
            // and closeHandle() first.
            if (count > 0) return copyOut(report, count, buffer, capacity, length);
        }
    }

    void stop() override { SetEvent(stopEvent_); }

    void closeHandle() override {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        closed_ = true;
        if (reading_) {
            // A read is pending on another thread: cancel it; that thread
            // closes the handle when its read has ended, so the handle value
            // is never reused under a read still in flight.
            CancelIoEx(handle_, nullptr);
        } else {
            releaseHandle();
        }
    }

private:
    // One overlapped read into report; on `report`, count is the number of
    // bytes it brought (possibly none).
    HidReadResult readOnce(std::vector<uint8_t>& report, DWORD& count) {
        OVERLAPPED record{};
        record.hEvent = readEvent_;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return HidReadResult::stopped;
            if (closed_) return HidReadResult::failed;
            ResetEvent(readEvent_);
            if (ReadFile(handle_, report.data(), static_cast<DWORD>(report.size()), &count, &record)) {
                return HidReadResult::report;
            }
            if (GetLastError() != ERROR_IO_PENDING) return HidReadResult::failed;
            reading_ = true;
        }
        // The read waits for the device and for stop() at once; what ends the
        // wait first wins, and a read still pending is cancelled and its end
        // awaited, so neither the record nor the buffer outlives it.
        const HANDLE waits[2] = {readEvent_, stopEvent_};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        std::lock_guard<std::mutex> hold(lock_);
        if (woke != WAIT_OBJECT_0) CancelIoEx(handle_, &record);
        const bool done = GetOverlappedResult(handle_, &record, &count, TRUE) != FALSE;
        reading_ = false;
        if (closed_) {
            // closeHandle came while the read was pending and left the handle
            // for this thread to close, once the read had ended.
            releaseHandle();
            return woke == WAIT_OBJECT_0 + 1 ? HidReadResult::stopped : HidReadResult::failed;
        }
        if (woke == WAIT_OBJECT_0 + 1) return HidReadResult::stopped;
        if (!done) return HidReadResult::failed;
        return HidReadResult::report;
    }

    static HidReadResult copyOut(const std::vector<uint8_t>& report, DWORD count, uint8_t* buffer,
                                 std::size_t capacity, std::size_t& length) {
        const std::size_t n = count < capacity ? count : capacity;
        std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        std::fill(buffer + n, buffer + capacity, uint8_t{0});
        length = capacity;
        return HidReadResult::report;
    }
    void releaseHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    std::mutex lock_;  // the handle's lifetime, closed_ and reading_
    HANDLE handle_;
    HANDLE readEvent_;
    HANDLE stopEvent_;  // manual reset: once stopped, every later read sees it
    bool closed_ = false;
    bool reading_ = false;
};

class WindowsHidService final : public HidService {
public:
    std::vector<HidInterface> listInterfaces() override {
        std::vector<HidInterface> found;
        GUID hidClass;
        HidD_GetHidGuid(&hidClass);
        InterfaceSet set(hidClass);
        if (set.handle == INVALID_HANDLE_VALUE) return found;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.handle, nullptr, &hidClass, index, &data); ++index) {
            std::optional<std::string> path = interfacePath(set.handle, data);
            if (!path) continue;
            const HANDLE device = openForListing(path->c_str());
            if (device == INVALID_HANDLE_VALUE) continue;
            std::optional<HidAttributes> attributes = readAttributes(device);
            std::optional<std::string> serial = readString(HidD_GetSerialNumberString, device);
            std::optional<std::string> manufacturer = readString(HidD_GetManufacturerString, device);
            std::optional<std::string> product = readString(HidD_GetProductString, device);
            CloseHandle(device);
            if (!attributes) continue;
            found.push_back(HidInterface{std::move(*path), *attributes, std::move(serial), std::move(manufacturer),
                                         std::move(product)});
        }
        return found;
    }

    std::unique_ptr<HidDevice> open(const std::string& path) override {
        const HANDLE handle = openExclusive(path);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        auto device = std::make_unique<WindowsHidDevice>(handle);
        // Any file opens; only a HID device tells its attributes.
        if (!device->usable() || !device->attributes()) return nullptr;
        return device;
    }

    std::optional<Failure> openFailure(const std::string& path) override {
        const HANDLE handle = openExclusive(path);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return Failure{faultOfOpen(error), systemMessage(error)};
        }
        const bool hid = readAttributes(handle).has_value();
        CloseHandle(handle);
        if (!hid) return Failure{Fault::wrongKind, "not a HID device"};
        return std::nullopt;
    }

private:
    static Fault faultOfOpen(DWORD error) {
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_DEV_NOT_EXIST: return Fault::notFound;
        case ERROR_SHARING_VIOLATION: return Fault::busy;
        case ERROR_ACCESS_DENIED: return Fault::access;
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return Fault::memory;
        default: return Fault::failed;
        }
    }

    // Not shared: the connection has the device to itself.
    static HANDLE openExclusive(const std::string& path) {
        return CreateFileA(path.c_str(), MAXIMUM_ALLOWED, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
};

}  // namespace

HidService& systemHidService() {
    static WindowsHidService service;
    return service;
}

}  // namespace tavim::platform

// Device events on Windows: CM_Register_Notification for the interface class
// of HID devices or of COM ports. It exists from Windows 8 on (Wine 8 lacks
// it), so it is looked up at run time and the library still loads without.
// The system calls back on a thread of its pool; the callback only queues
// the event and wakes the waiting watch.
#include <windows.h>

#include <mutex>

#include "platform/device_events.h"
#include "platform/win32/system_message.h"

namespace tavim::platform {
namespace {

// What cfgmgr32.h declares only for Windows 8 and later builds (this one
// targets Windows 7): the filter of a device-interface class and the calls.
struct NotifyFilter {
    DWORD size;
    DWORD flags;
    DWORD filterType;  // 0: device interface class
    DWORD reserved;
    union {
        GUID classGuid;
        HANDLE target;
        WCHAR instanceId[200];
    } u;
};
static_assert(sizeof(NotifyFilter) == 416, "the system checks the filter's size");

constexpr DWORD kInterfaceArrival = 0;
constexpr DWORD kInterfaceRemoval = 1;
constexpr DWORD kConfigSuccess = 0;

using NotifyCallback = DWORD(CALLBACK*)(void* notification, void* context, DWORD action, const void* data,
                                        DWORD size);
using RegisterNotification = DWORD(WINAPI*)(NotifyFilter* filter, void* context, NotifyCallback callback,
                                            void** notification);
using UnregisterNotification = DWORD(WINAPI*)(void* notification);

// GUID_DEVINTERFACE_HID and GUID_DEVINTERFACE_COMPORT, spelt out: their
// headers define them only in a file that sets INITGUID.
constexpr GUID kHidInterface = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

struct Handle {
    HANDLE value;
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() {
        if (value != nullptr) CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

class NotificationSource final : public DeviceEventSource {
public:
    NotificationSource() = default;
    ~NotificationSource() override {
        // Waits for a callback in progress; none starts afterwards.
        if (notification_ != nullptr) unregister_(notification_);
        if (library_ != nullptr) FreeLibrary(library_);
    }
    NotificationSource(const NotificationSource&) = delete;
    NotificationSource& operator=(const NotificationSource&) = delete;

    bool subscribe(DeviceClass kind, std::string& why) {
        if (changed_.value == nullptr || stopped_.value == nullptr) {
            why = "no event for device notifications: " + systemMessage(GetLastError());
            return false;
        }
        library_ = LoadLibraryA("cfgmgr32.dll");
        if (library_ == nullptr) {
            why = "cfgmgr32.dll does not load: " + systemMessage(GetLastError());
            return false;
        }
        const auto registration = function<RegisterNotification>("CM_Register_Notification");
        unregister_ = function<UnregisterNotification>("CM_Unregister_Notification");
        if (registration == nullptr || unregister_ == nullptr) {
            why = "this system has no CM_Register_Notification";
            return false;
        }
        NotifyFilter filter{};
        filter.size = sizeof filter;
        filter.u.classGuid = kind == DeviceClass::hid ? kHidInterface : kComPortInterface;
        const DWORD result = registration(&filter, this, &NotificationSource::notified, &notification_);
        if (result != kConfigSuccess) {
            notification_ = nullptr;
            why = "CM_Register_Notification failed with " + std::to_string(result);
            return false;
        }
        return true;
    }

    void wait(int timeoutMs, std::vector<DeviceEvent>& events) override {
        const HANDLE handles[2] = {stopped_.value, changed_.value};
        const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        if (WaitForMultipleObjects(2, handles, FALSE, limit) != WAIT_OBJECT_0 + 1) return;
        std::lock_guard<std::mutex> guard(lock_);
        events.insert(events.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }

    void stop() override { SetEvent(stopped_.value); }

private:
    // GetProcAddress gives a generic function pointer; the name tells the type.
    template <typename Function>
    Function function(const char* name) const {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library_, name)));
    }

    // The interface's symbolic link names no path the listings use, so the
    // event says only that something came or went.
    static DWORD CALLBACK notified(void*, void* context, DWORD action, const void*, DWORD) {
        if (action != kInterfaceArrival && action != kInterfaceRemoval) return ERROR_SUCCESS;
        auto* self = static_cast<NotificationSource*>(context);
        try {
            std::lock_guard<std::mutex> guard(self->lock_);
            DeviceEvent event;
            event.left = action == kInterfaceRemoval;
            self->pending_.push_back(event);
        } catch (...) {
            // Out of memory: the wake-up alone still makes the watch list.
        }
        SetEvent(self->changed_.value);
        return ERROR_SUCCESS;
    }

    Handle changed_{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    Handle stopped_{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HMODULE library_ = nullptr;
    UnregisterNotification unregister_ = nullptr;
    void* notification_ = nullptr;
    std::mutex lock_;
    std::vector<DeviceEvent> pending_;
};

}  // namespace

std::unique_ptr<DeviceEventSource> subscribeDeviceEvents(DeviceClass kind, std::string& why) {
    auto source = std::make_unique<NotificationSource>();
    if (!source->subscribe(kind, why)) return nullptr;
    return source;
}

}  // namespace tavim::platform

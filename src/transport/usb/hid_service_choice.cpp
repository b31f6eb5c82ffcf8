/*
 * Keeps one process-wide atomic pointer that overrides the platform's HID service; each lookup
 * reads it afresh, so a switch reaches only later lookups.
 */
#include "transport/usb/hid_service_choice.h"

#include <atomic>

namespace tavim::usb {
namespace {
std::atomic<platform::HidService*> replacement{nullptr};
}

platform::HidService& hidService() {
    platform::HidService* service = replacement.load();
    return service != nullptr ? *service : platform::systemHidService();
}

void useHidService(platform::HidService* service) { replacement.store(service); }

}  // namespace tavim::usb

// tavim_list and tavim_free_list: the transports' listings of attached
// devices as one block per list, the entries first and their texts after
// them, so one free gives back everything.
#include <tavim/devices.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "devices/last_error.h"
#include "transport/attached_devices.h"

namespace tavim {
namespace {

std::size_t textBytes(const AttachedDevice& device) {
    return device.address.size() + device.path.size() + device.serialNumber.size() + device.manufacturer.size() +
           device.product.size() + 5;
}

// Copies text and its NUL to next and moves next past them.
const char* place(char*& next, const std::string& text) {
    char* start = next;
    std::memcpy(start, text.c_str(), text.size() + 1);
    next += text.size() + 1;
    return start;
}

// One block: count entries, then every text they point to. Null when the
// memory cannot be had.
tavim_device_info* makeBlock(int type, const std::vector<AttachedDevice>& devices) {
    std::size_t size = devices.size() * sizeof(tavim_device_info);
    for (const AttachedDevice& device : devices) size += textBytes(device);
    void* block = std::malloc(size);
    if (block == nullptr) return nullptr;
    auto* entries = static_cast<tavim_device_info*>(block);
    char* next = static_cast<char*>(block) + devices.size() * sizeof(tavim_device_info);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const AttachedDevice& device = devices[i];
        tavim_device_info* entry = new (&entries[i]) tavim_device_info{};
        entry->type = type;
        entry->address = place(next, device.address);
        entry->path = place(next, device.path);
        entry->serial_number = place(next, device.serialNumber);
        entry->manufacturer = place(next, device.manufacturer);
        entry->product = place(next, device.product);
        entry->vendor_id = device.vendorId;
        entry->product_id = device.productId;
    }
    return entries;
}

}  // namespace
}  // namespace tavim

extern "C" {

TAVIM_API int tavim_list(int type, tavim_device_info** list, int* count) {
    if (list != nullptr) *list = nullptr;
    if (count != nullptr) *count = 0;
    if (list == nullptr || count == nullptr) return tavim::failWith(TAVIM_E_ARGUMENT, "tavim_list: list or count is NULL");
    if (type != TAVIM_CONNECTION_USB && type != TAVIM_CONNECTION_SERIAL) {
        return tavim::failWith(TAVIM_E_ARGUMENT, "tavim_list: type " + std::to_string(type) +
                                                     " is neither TAVIM_CONNECTION_USB nor TAVIM_CONNECTION_SERIAL");
    }
    try {
        const std::vector<tavim::AttachedDevice> devices =
            type == TAVIM_CONNECTION_USB ? tavim::attachedUsbDevices() : tavim::attachedSerialPorts();
        if (devices.empty()) return TAVIM_OK;
        tavim_device_info* entries = tavim::makeBlock(type, devices);
        if (entries == nullptr) return tavim::failWith(TAVIM_E_MEMORY, "tavim_list: out of memory");
        *list = entries;
        *count = static_cast<int>(devices.size());
        return TAVIM_OK;
    } catch (...) {
        // The listings throw only for want of memory.
        return tavim::failWith(TAVIM_E_MEMORY, "tavim_list: out of memory");
    }
}

TAVIM_API void tavim_free_list(tavim_device_info* list) { std::free(list); }

}  // extern "C"

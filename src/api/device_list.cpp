#include "api/device_list.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tavim {
namespace {

const char kEmptyText[] = "";

struct DeviceListState {
    std::mutex lock;
    // std::set nodes never move, so c_str() of a stored text stays valid as
    // long as the set lives; repeated listings of the same devices add nothing.
    std::set<std::string, std::less<>> texts;
    std::vector<DeviceListEntry> entries;
};

DeviceListState& state() {
    // Deliberately never destroyed: a host may read entry texts from its own
    // static destructors.
    static DeviceListState* s = new DeviceListState;
    return *s;
}

const char* store(DeviceListState& s, const char* text) {
    if (text == nullptr || *text == '\0') return kEmptyText;
    const std::string_view view(text);
    auto it = s.texts.find(view);
    if (it == s.texts.end()) it = s.texts.emplace(view).first;
    return it->c_str();
}

}  // namespace

bool addDeviceListEntry(const char* address, const DeviceInfoRecord* info) {
    DeviceListState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceListEntry entry;
    entry.reserved = kEmptyText;
    entry.address = store(s, address);
    if (info != nullptr) {
        entry.serialNumber = store(s, info->serialNumber);
        entry.productId = store(s, info->productId);
    } else {
        entry.serialNumber = entry.address;
        entry.productId = kEmptyText;
    }
    s.entries.push_back(entry);
    return false;
}

void clearDeviceList() {
    DeviceListState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.entries.clear();
}

std::vector<DeviceListEntry> deviceListSnapshot() {
    DeviceListState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.entries;
}

std::size_t storedTextCount() {
    DeviceListState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.texts.size();
}

}  // namespace tavim

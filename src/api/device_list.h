#pragma once
// The library-global device list and the store of the texts its entries
// point to.

#include <cstdint>
#include <vector>

#include <tavim/TAVIM.h>

#include "transport/attached_devices.h"

namespace tavim {

// Files one device into the list: {"", serial number, address, product ID},
// or {"", address, address, ""} without info. An absent serial number or
// product ID is stored as "". Returns false, which tells an enumeration to go
// on. The texts are copied into the store, where identical texts are kept
// once and never freed before unload, so every pointer handed out stays valid.
bool addDeviceListEntry(const char* address, const DeviceInfoRecord* info);

// Empties the list; the texts stay in the store.
void clearDeviceList();

// A copy of the list's entries in the order they were added.
std::vector<DeviceListEntry> deviceListSnapshot();

// Number of distinct texts in the store (for tests of its growth).
std::size_t storedTextCount();

}  // namespace tavim

#pragma once
// Finding the hidraw node the kernel made for a device the test created:
// by the HID device's uevent in sysfs (HID_ID and HID_UNIQ), never by
// assuming a node number.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavim::kernel {

// "/dev/hidrawN" of the HID device with this vendor, product and uniq
// (serial) text, once it is there; absent when none appeared within timeout.
std::optional<std::string> waitForHidrawNode(uint16_t vendor, uint16_t product, const std::string& uniq,
                                             std::chrono::milliseconds timeout);

// True once path no longer exists, false when it is still there after timeout.
bool waitForPathGone(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace tavim::kernel

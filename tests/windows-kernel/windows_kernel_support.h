#pragma once
// Shared pieces of the Windows tests against real HID devices in the guest:
// the USB listing as plain values, and the devices the device side made
// before Wine started, found in the listing by their serial numbers.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_side_client.h"
#include "support/usb_listing.h"

namespace tavim::kernel {

using test::Listed;
using test::listUsb;

inline std::optional<Listed> findSerial(const std::vector<Listed>& devices, const std::string& serial) {
    for (const Listed& d : devices) {
        if (d.serial == serial) return d;
    }
    return std::nullopt;
}

// The listing once every one of serials is in it; absent after timeout.
inline std::optional<std::vector<Listed>> waitForListed(const std::vector<std::string>& serials,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<Listed> devices = listUsb();
        bool all = true;
        for (const std::string& serial : serials) all = all && findSerial(devices, serial).has_value();
        if (all) return devices;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // Wine's bus gives no event a program could wait on; list again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The serial number of the device side's device id: "W" and the id in
// capitals (tests/windows-kernel/guest-run.sh names the devices so).
inline std::string serialOf(const std::string& id) {
    std::string serial = "W";
    for (char c : id) serial += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return serial;
}

// The device side's device id as TAVIM.dll lists it.
inline std::optional<Listed> listedDevice(const std::string& id) {
    const auto devices = waitForListed({serialOf(id)});
    if (!devices) return std::nullopt;
    return findSerial(*devices, serialOf(id));
}

}  // namespace tavim::kernel

#pragma once
// The USB listing of the handle interface as plain values, for the tests
// against real devices (in the guest kernel, and under Wine there).
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavim::test {

struct Listed {
    std::string address, path, serial, manufacturer, product;
    uint16_t vendor = 0, productId = 0;
    int type = -1;
};

inline std::vector<Listed> listUsb() {
    tavim_device_info* list = nullptr;
    int count = 0;
    EXPECT_EQ(tavim_list(TAVIM_CONNECTION_USB, &list, &count), 0) << tavim_last_error();
    std::vector<Listed> devices;
    for (int i = 0; i < count; ++i) {
        const tavim_device_info& d = list[i];
        devices.push_back({d.address, d.path, d.serial_number, d.manufacturer, d.product, d.vendor_id, d.product_id,
                           d.type});
    }
    tavim_free_list(list);
    return devices;
}

}  // namespace tavim::test

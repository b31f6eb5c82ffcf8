// Every USB address form against real hidraw nodes: each opens the device
// it names (seen on the device side by the report a send makes there), and
// a path that is no HID device is refused.
#include <gtest/gtest.h>

#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "support/host_events.h"
#include "uhid_device.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 5s;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class KernelAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        TAVIM_REQUIRE_KERNEL_DEVICES();
        ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
        tavim_device_info* list = nullptr;
        int count = 0;
        ASSERT_EQ(tavim_list(TAVIM_CONNECTION_USB, &list, &count), 0);
        for (int i = 0; i < count; ++i) order.push_back(list[i].path);
        tavim_free_list(list);
        ASSERT_EQ(order.size(), 2u) << "other supported devices are present";
        first = order[0] == a.node() ? &a : &b;
        second = first == &a ? &b : &a;
    }

    struct Case {
        std::string address;
        UhidDevice* opens;  // null: refused
        int code;           // tavim_open's result when refused
        bool lenientOnly = false;  // the flat interface reads it; a handle refuses it
    };
    std::vector<Case> cases() {
        return {
            {"USB://", first, 0},
            {"USB://0", first, 0},
            {"USB://1", second, 0},
            {"USB://1x", second, 0, true},
            {"USB://" + second->profile().uniq, second, 0},
            {"USB://" + lowerCase(first->profile().uniq), first, 0},
            {"usb://" + second->node(), second, 0},
            {"USB://" + first->node(), first, 0},
            {"USB://2", nullptr, TAVIM_E_NOT_FOUND},
            {"USB://KNOSUCHSERIAL", nullptr, TAVIM_E_NOT_FOUND},
            {"USB:///dev/hidraw99", nullptr, TAVIM_E_NOT_FOUND},
            {"USB:///dev/null", nullptr, TAVIM_E_NOT_FOUND},
            {"USB:///dev/ttyS0", nullptr, TAVIM_E_NOT_FOUND},
            {"USB:///sys/class/hidraw", nullptr, TAVIM_E_NOT_FOUND},
        };
    }

    // The device a send of one byte reached, by the report it made there.
    UhidDevice* reached(std::size_t aBefore, std::size_t bBefore) {
        if (a.waitForFeatureSets(aBefore + 1, 0ms)) return &a;
        if (b.waitForFeatureSets(bBefore + 1, 0ms)) return &b;
        return nullptr;
    }

    UhidDevice a{{.uniq = uniqueSerial("AA")}};
    UhidDevice b{{.uniq = uniqueSerial("AB")}};
    std::vector<std::string> order;
    UhidDevice* first = nullptr;
    UhidDevice* second = nullptr;
};

TEST_F(KernelAddresses, HandleInterfaceOpensTheNamedDevice) {
    const uint8_t byte = 0x5A;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.address);
        tavim_device* device = nullptr;
        const int result = tavim_open(c.address.c_str(), nullptr, nullptr, &device);
        if (c.lenientOnly) {
            // Handles read addresses strictly: an index with a tail is no index.
            EXPECT_EQ(result, TAVIM_E_ARGUMENT) << tavim_last_error();
            EXPECT_EQ(device, nullptr);
            continue;
        }
        if (c.opens == nullptr) {
            EXPECT_EQ(result, c.code) << tavim_last_error();
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_EQ(result, 0) << tavim_last_error();
        const std::size_t aBefore = a.featureSets().size(), bBefore = b.featureSets().size();
        EXPECT_EQ(tavim_send(device, &byte, 1), 0);
        EXPECT_EQ(reached(aBefore, bBefore), c.opens);
        // A path keeps the address it was given; a pick from the listing
        // gets the address of the device it found.
        const bool path = c.address.find("/dev/") != std::string::npos;
        EXPECT_EQ(std::string(tavim_address(device)), path ? c.address : "USB://" + c.opens->node());
        EXPECT_EQ(tavim_close(device), 0);
    }
}

TEST_F(KernelAddresses, FlatInterfaceOpensTheNamedDevice) {
    test::HostEvents events;
    setConnectionType(TAVIM_CONNECTION_USB);
    const uint8_t byte = 0xA5;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.address);
        events.clear();
        setAddress(c.address.c_str());
        openDevice();
        if (c.opens == nullptr) {
            EXPECT_TRUE(events.waitForStates({1, 0}, kWait));
            EXPECT_FALSE(isDeviceConnected());
            continue;
        }
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        const std::size_t aBefore = a.featureSets().size(), bBefore = b.featureSets().size();
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
        EXPECT_EQ(reached(aBefore, bBefore), c.opens);
        closeDevice();
        EXPECT_TRUE(events.waitForStates({1, 3, 4, 0}, kWait));
    }
    setAddress("");
}

}  // namespace
}  // namespace tavim::kernel

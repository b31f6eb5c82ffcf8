// The USB listing and the USB address forms of TAVIM.dll against real HID
// devices: USB gadgets on dummy_hcd and uhid devices in the guest kernel,
// seen through Wine's HID stack (SetupAPI, HidD_*).
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "device_side_client.h"
#include "support/host_events.h"
#include "windows_kernel_support.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(WindowsKernelListing, SupportedDevicesAreListedWithTheirStringsAndAnUnsupportedPairIsNot) {
    DeviceSide side;
    ASSERT_TRUE(side.connected()) << "no device side (TAVIM_DEVICE_SIDE_PORT)";
    // A supported gadget, an unsupported one (product 0099) and a supported uhid device.
    const std::string gadgetSerial = serialOf("lg"), uhidSerial = serialOf("lu"), otherSerial = serialOf("lx");
    ASSERT_TRUE(side.ok("node lx")) << side.error;

    const auto devices = waitForListed({gadgetSerial, uhidSerial});
    ASSERT_TRUE(devices.has_value()) << "the supported devices were not listed within 15 s";
    for (const Listed& d : *devices) {
        std::printf("listed: %s | %s | %s | %s | %04X:%04X\n", d.address.c_str(), d.serial.c_str(),
                    d.manufacturer.c_str(), d.product.c_str(), d.vendor, d.productId);
        EXPECT_NE(d.serial, otherSerial);
        EXPECT_NE(d.productId, 0x0099) << "an unsupported vendor/product pair is listed";
        EXPECT_EQ(d.type, TAVIM_CONNECTION_USB);
        EXPECT_EQ(d.address, "USB://" + d.path);
    }

    const Listed gadget = *findSerial(*devices, gadgetSerial);
    EXPECT_EQ(gadget.vendor, 0xF2A7);
    EXPECT_EQ(gadget.productId, 0x004D);
    // The device interface path of a HID device names its IDs, on Windows
    // and under Wine alike.
    EXPECT_NE(lower(gadget.path).find("vid_f2a7&pid_004d"), std::string::npos) << gadget.path;
    // Windows gives the USB device's own strings: "Kernel Test Maker" and
    // "Counter Terminal". Wine 8 gives "hidraw" as every manufacturer and
    // the kernel's HID name ("Kernel Test Maker Counter Terminal") as the
    // product, so only what holds on both is checked.
    EXPECT_FALSE(gadget.manufacturer.empty());
    EXPECT_NE(gadget.product.find("Counter Terminal"), std::string::npos) << gadget.product;

    const Listed uhid = *findSerial(*devices, uhidSerial);
    EXPECT_EQ(uhid.vendor, 0xF2A7);
    EXPECT_EQ(uhid.productId, 0x004D);
    EXPECT_NE(uhid.product.find("Kernel Test Terminal"), std::string::npos) << uhid.product;

    // The flat interface's list: the same devices with serial and product ID.
    test::HostEvents events;
    requestDeviceList(TAVIM_CONNECTION_USB);
    const auto lists = events.deviceLists();
    ASSERT_EQ(lists.size(), 1u);
    int found = 0;
    for (const auto& entry : lists[0].entries) {
        EXPECT_NE(entry.serialNumber, otherSerial);
        if (entry.address == gadget.address) {
            ++found;
            EXPECT_EQ(entry.serialNumber, gadgetSerial);
            EXPECT_EQ(entry.productId, "004D");
        } else if (entry.address == uhid.address) {
            ++found;
            EXPECT_EQ(entry.serialNumber, uhidSerial);
            EXPECT_EQ(entry.productId, "004D");
        }
    }
    EXPECT_EQ(found, 2);
}

TEST(WindowsKernelListing, AUsbAddressOpensTheDeviceItNames) {
    DeviceSide side;
    ASSERT_TRUE(side.connected());
    const std::string serialA = serialOf("aa"), serialB = serialOf("ab");
    ASSERT_TRUE(side.ok("mark aa") && side.ok("mark ab")) << side.error;
    const auto devices = waitForListed({serialA, serialB});
    ASSERT_TRUE(devices.has_value());
    int indexA = -1, indexB = -1;
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if ((*devices)[i].serial == serialA) indexA = static_cast<int>(i);
        if ((*devices)[i].serial == serialB) indexB = static_cast<int>(i);
    }
    ASSERT_LT(indexA, 10);
    ASSERT_LT(indexB, 10);
    // "USB://" opens the first listed device; it counts only where it is one of the two.
    const std::string first = (*devices)[0].serial == serialA ? "aa" : (*devices)[0].serial == serialB ? "ab" : "";

    struct Case {
        std::string address;
        std::string device;  // the id that must get the send
    };
    const std::vector<Case> cases = {
        {"USB://" + (*devices)[indexB].path, "ab"},
        {"USB://" + (*devices)[indexA].path, "aa"},
        {"USB://" + serialB, "ab"},
        {"usb://" + lower(serialA), "aa"},  // scheme and serial number without regard to case
        {"USB://" + std::to_string(indexB), "ab"},
        {"USB://" + std::to_string(indexA), "aa"},
        {"USB://", first},
    };
    std::size_t sentA = 0, sentB = 0;
    test::HostEvents events;
    setConnectionType(TAVIM_CONNECTION_USB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        events.clear();
        setAddress(c.address.c_str());
        openDevice();
        ASSERT_TRUE(events.waitForStates({1, 3}, 10s)) << ::testing::PrintToString(events.states());
        const uint8_t byte = static_cast<uint8_t>(sentA + sentB);
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
        closeDevice();
        if (c.device.empty()) continue;
        (c.device == "aa" ? sentA : sentB) += 1;
        std::vector<Bytes> setsA, setsB;
        EXPECT_TRUE(side.featureSets("aa", sentA, setsA)) << side.error;
        EXPECT_TRUE(side.featureSets("ab", sentB, setsB)) << side.error;
        EXPECT_EQ(setsA.size(), sentA);
        EXPECT_EQ(setsB.size(), sentB);
        const std::vector<Bytes>& got = c.device == "aa" ? setsA : setsB;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().at(1), byte);
    }

    // No such serial number, and an index past the list: no device opens.
    for (const std::string& address : {std::string("USB://") + "WNOSUCH", "USB://" + std::to_string(devices->size())}) {
        SCOPED_TRACE(address);
        events.clear();
        setAddress(address.c_str());
        openDevice();
        EXPECT_TRUE(events.waitForStates({1, 0}, 10s)) << ::testing::PrintToString(events.states());
        EXPECT_FALSE(isDeviceConnected());
    }
    setAddress("");
}

}  // namespace
}  // namespace tavim::kernel

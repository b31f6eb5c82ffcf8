// Listing against the real driver: USB gadgets with the sysfs tree of a real
// USB device, uhid devices without one, an unsupported vendor/product pair,
// and a node the user may not open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tavim/devices.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "support/host_events.h"
#include "support/usb_listing.h"
#include "uhid_device.h"
#include "usb_gadget.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using test::Listed;
using test::listUsb;

// Returns a pointer into the caller's vector, or nullptr when no entry has the path. The vector
// must outlive the pointer and stay unchanged meanwhile, so callers keep the list in a named
// variable.
const Listed* findPath(const std::vector<Listed>& devices, const std::string& path) {
    for (const Listed& d : devices) {
        if (d.path == path) return &d;
    }
    return nullptr;
}

TEST(KernelListing, GadgetsAreListedWithTheirUsbDeviceStrings) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UsbGadget supported("tavim-list-a", {.bcdDevice = 0x0213,
                                         .serial = uniqueSerial("LA"),
                                         .manufacturer = "Kernel Test Maker",
                                         .product_name = "Counter Terminal",
                                         .udc = "dummy_udc.0"});
    ASSERT_TRUE(supported.ok()) << supported.error();
    // Goes on a second controller, because a controller carries one gadget at a time and both must
    // be attached during the same listing.
    UsbGadget unsupported("tavim-list-b", {.product = 0x0099, .serial = uniqueSerial("LB"), .udc = "dummy_udc.1"});
    ASSERT_TRUE(unsupported.ok()) << unsupported.error();

    const std::vector<Listed> devices = listUsb();
    EXPECT_EQ(findPath(devices, unsupported.node()), nullptr) << "an unsupported vendor/product pair is listed";
    const Listed* listed = findPath(devices, supported.node());
    // Finding the supported gadget also gives the check above its weight: the other one is missing
    // from a list that does hold devices.
    ASSERT_NE(listed, nullptr) << supported.node() << " is not listed";
    EXPECT_EQ(listed->type, TAVIM_CONNECTION_USB);
    EXPECT_EQ(listed->address, "USB://" + supported.node());
    EXPECT_EQ(listed->serial, supported.profile().serial);
    EXPECT_EQ(listed->manufacturer, "Kernel Test Maker");
    EXPECT_EQ(listed->product, "Counter Terminal");
    EXPECT_EQ(listed->vendor, 0xF2A7);
    EXPECT_EQ(listed->productId, 0x004D);

    // The flat interface's list: the same device, its serial and product ID.
    test::HostEvents events;
    requestDeviceList(TAVIM_CONNECTION_USB);
    // Read straight after the request with no wait, so the list has to have arrived by the time
    // requestDeviceList returns.
    const auto lists = events.deviceLists();
    ASSERT_EQ(lists.size(), 1u);
    // Without this flag the loop would pass on a list that lacks the device, since its checks
    // would not run.
    bool found = false;
    for (const auto& entry : lists[0].entries) {
        EXPECT_NE(entry.address, "USB://" + unsupported.node());
        if (entry.address != "USB://" + supported.node()) continue;
        found = true;
        EXPECT_EQ(entry.serialNumber, supported.profile().serial);
        // The flat interface gives the product ID as four hex digits of text, where the listing
        // above gives the number 0x004D.
        EXPECT_EQ(entry.productId, "004D");
    }
    EXPECT_TRUE(found);
}

TEST(KernelListing, UhidDeviceWithoutUsbParentIsListedByItsHidName) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UhidDevice device({.name = "Bench Terminal", .uniq = uniqueSerial("LU")});
    ASSERT_TRUE(device.ok()) << device.error();
    const std::vector<Listed> devices = listUsb();
    const Listed* listed = findPath(devices, device.node());
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->serial, device.profile().uniq);
    EXPECT_EQ(listed->product, "Bench Terminal");
    // With no USB parent there is no manufacturer string to read, so the field is empty; the name
    // and serial come from the uhid profile.
    EXPECT_EQ(listed->manufacturer, "");
}

TEST(KernelListing, NodeTheUserCannotOpenIsLeftOut) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UhidDevice open({.uniq = uniqueSerial("PO")});
    UhidDevice closed({.uniq = uniqueSerial("PC")});
    ASSERT_TRUE(open.ok() && closed.ok());
    // Without udev, devtmpfs makes every node root's alone (0600).
    ASSERT_EQ(::chmod(open.node().c_str(), 0666), 0);
    struct stat info {};
    ASSERT_EQ(::stat(closed.node().c_str(), &info), 0);
    // Checks the precondition that group and others can neither read nor write: 0600 & 0066 is 0,
    // while 0660 & 0066 would leave 0060 and stop the test here.
    ASSERT_EQ(info.st_mode & 0066, 0u);

    // Runs the listing in a separate program, then tries three addresses there: any device, index
    // 1, and the closed node by its path.
    const std::string out = outputOf(programFolder() + "/kernel_list_as 65534 USB:// USB://1 USB://" + closed.node());
    EXPECT_EQ(out, "device " + open.node() + " " + open.profile().uniq + "\n" +  //
                       "open USB:// 0 USB://" + open.node() + "\n" +          //
                       "open USB://1 " + std::to_string(TAVIM_E_NOT_FOUND) + " -\n" +
                       "open USB://" + closed.node() + " " + std::to_string(TAVIM_E_ACCESS) + " -\n");
}

}  // namespace
}  // namespace tavim::kernel

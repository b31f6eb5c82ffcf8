// tavim_list on recorded sysfs trees: USB devices through the hidraw
// service, serial ports with the USB device each one sits on, or none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <tavim/devices.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/device_list.h"
#include "platform/posix/hidraw.h"
#include "transport/serial/serial_listing.h"
#include "transport/usb/hid_service_choice.h"
#include "transport/usb/hidraw_fixtures.h"
#include "tty_tree.h"

namespace tavim::test {
namespace {

namespace fs = std::filesystem;

struct ListedEntry {
    std::string address, path, serialNumber, manufacturer, product;
    uint16_t vendorId, productId;
    bool operator==(const ListedEntry&) const = default;
};

void PrintTo(const ListedEntry& e, std::ostream* out) {
    *out << "{" << e.address << ", " << e.path << ", \"" << e.serialNumber << "\", \"" << e.manufacturer << "\", \""
         << e.product << "\", " << std::hex << e.vendorId << ":" << e.productId << "}";
}

// The list of type as values; the array is freed before it returns.
std::vector<ListedEntry> listed(int type) {
    tavim_device_info* list = nullptr;
    int count = 0;
    EXPECT_EQ(tavim_list(type, &list, &count), TAVIM_OK);
    std::vector<ListedEntry> entries;
    for (int i = 0; i < count; ++i) {
        const tavim_device_info& e = list[i];
        EXPECT_EQ(e.type, type);
        entries.push_back({e.address, e.path, e.serial_number, e.manufacturer, e.product, e.vendor_id, e.product_id});
    }
    tavim_free_list(list);
    return entries;
}

// The nodes stand in as regular files under the fixture's dev directory:
// this check lets them open as the kernel's check lets a hidraw node.
bool anyFileIsANode(int) { return true; }

TEST(UsbDeviceListingOnSysfs, ListsOurDevicesWithWhatSysfsTells) {
    SysfsTree tree;
    tree.add({.name = "hidraw0",
              .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "ABC123"),
              .reportDescriptor = kVendorTerminal,
              .hidDeviceName = "0003:F2A7:004D.0001",
              .usbBcdDevice = "0102",
              .usbProduct = "Terminal",
              .usbManufacturer = "Maker"},
             2);
    tree.add({.name = "hidraw1",  // a keyboard: not ours
              .uevent = usbUevent("0003:00001234:00005678", "Some Keyboard", "K1"),
              .reportDescriptor = kBootKeyboard,
              .hidDeviceName = "0003:1234:5678.0002",
              .usbProduct = "Keyboard"},
             3);
    tree.add({.name = "hidraw2",  // ours, but no node under dev: does not open
              .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "GONE"),
              .reportDescriptor = kVendorTerminal,
              .hidDeviceName = "0003:F2A7:004D.0003"},
             4);
    tree.add({.name = "hidraw10",  // ours, without serial number or strings
              .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", ""),
              .reportDescriptor = kVendorTerminal,
              .hidDeviceName = "0003:F2A7:004D.0004"},
             5);
    tree.add({.name = "hidraw3",
              .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "DEF456"),
              .hidDeviceName = "0003:F2A7:004D.0005",
              .usbProduct = "Terminal",
              .usbManufacturer = "Maker"},
             6);
    for (const char* node : {"hidraw0", "hidraw1", "hidraw3", "hidraw10"}) std::ofstream(tree.dev() / node) << "";
    const std::unique_ptr<platform::HidService> service =
        platform::makeHidrawService(tree.sys().string(), tree.dev().string(), anyFileIsANode);
    usb::useHidService(service.get());
    const std::vector<ListedEntry> entries = listed(TAVIM_CONNECTION_USB);
    usb::useHidService(nullptr);

    const std::string dev = tree.dev().string() + "/";
    EXPECT_EQ(entries, (std::vector<ListedEntry>{
                           {"USB://" + dev + "hidraw0", dev + "hidraw0", "ABC123", "Maker", "Terminal", 0xF2A7, 0x004D},
                           {"USB://" + dev + "hidraw3", dev + "hidraw3", "DEF456", "Maker", "Terminal", 0xF2A7, 0x004D},
                           {"USB://" + dev + "hidraw10", dev + "hidraw10", "", "", "", 0xF2A7, 0x004D},
                       }));
}

class SerialDeviceListing : public testing::Test {
protected:
    void SetUp() override { setSerialListingRoot(tree.classDir().string()); }
    void TearDown() override { setSerialListingRoot("/sys/class/tty"); }
    TtyTree tree;
};

TEST_F(SerialDeviceListing, PortsShowTheUsbDeviceTheySitOn) {
    const std::string bus = "pci0000:00/0000:00:14.0/usb1/";
    // A converter: its port device sits on the interface of the USB device.
    tree.addUsbDevice(bus + "1-2", {"0403", "6001", "A50285BI", "FTDI", "FT232R USB UART"});
    tree.addTty("ttyUSB0", bus + "1-2/1-2:1.0/ttyUSB0");
    // CDC ACM: the tty's device is the interface itself.
    tree.addUsbDevice(bus + "1-3", {"2341", "0043", "95530343834351A0E1B1", "Arduino (www.arduino.cc)", {}});
    tree.addTty("ttyACM0", bus + "1-3/1-3:1.0");
    // Behind a hub: the nearest USB device is the adapter, not the hub.
    tree.addUsbDevice(bus + "1-4", {"05e3", "0610", {}, "GenesysLogic", "USB2.1 Hub"});
    tree.addUsbDevice(bus + "1-4/1-4.2", {"067B", "2303", {}, {}, {}});
    tree.addTty("ttyUSB1", bus + "1-4/1-4.2/1-4.2:1.0/ttyUSB1");
    // A UART on the board, and the placeholder without one.
    tree.addTty("ttyS1", "pnp0/00:01", 4);
    tree.addTty("ttyS0", "platform/serial8250", 0);
    // A USB device directory whose IDs are not hex: no IDs, no strings.
    tree.addUsbDevice(bus + "1-5", {"zz", "6001", "S", "M", "P"});
    tree.addTty("ttyUSB2", bus + "1-5/1-5:1.0/ttyUSB2");

    EXPECT_EQ(listed(TAVIM_CONNECTION_SERIAL),
              (std::vector<ListedEntry>{
                  {"Serial://PORT=/dev/ttyACM0", "/dev/ttyACM0", "95530343834351A0E1B1", "Arduino (www.arduino.cc)", "",
                   0x2341, 0x0043},
                  {"Serial://PORT=/dev/ttyS1", "/dev/ttyS1", "", "", "", 0, 0},
                  {"Serial://PORT=/dev/ttyUSB0", "/dev/ttyUSB0", "A50285BI", "FTDI", "FT232R USB UART", 0x0403, 0x6001},
                  {"Serial://PORT=/dev/ttyUSB1", "/dev/ttyUSB1", "", "", "", 0x067B, 0x2303},
                  {"Serial://PORT=/dev/ttyUSB2", "/dev/ttyUSB2", "", "", "", 0, 0},
              }));
}

// The flat listing's ports and order, a port in a subdirectory of /dev included.
TEST_F(SerialDeviceListing, SameAddressesAndOrderAsTheFlatListing) {
    tree.addTty("ttyS10", "pnp0/00:03", 4);
    tree.addTty("ttyS2", "pnp0/00:02", 4);
    tree.addTty("serial!by-x", "pnp0/00:04", 4);
    const std::vector<ListedEntry> entries = listed(TAVIM_CONNECTION_SERIAL);
    std::vector<std::string> addresses;
    for (const ListedEntry& e : entries) addresses.push_back(e.address);
    EXPECT_EQ(addresses, (std::vector<std::string>{"Serial://PORT=/dev/serial/by-x", "Serial://PORT=/dev/ttyS2",
                                                   "Serial://PORT=/dev/ttyS10"}));
    clearDeviceList();
    enumerateSerialPortsIn(tree.classDir().string(), &addDeviceListEntry);
    std::vector<std::string> flat;
    for (const DeviceListEntry& e : deviceListSnapshot()) flat.emplace_back(e.address);
    clearDeviceList();
    EXPECT_EQ(addresses, flat);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].path, "/dev/serial/by-x");
}

TEST_F(SerialDeviceListing, NoPortsIsCountZeroAndNull) {
    tree.addTty("ttyS0", "platform/serial8250", 0);
    for (const std::string& root : {tree.classDir().string(), tree.classDir().string() + "/missing"}) {
        SCOPED_TRACE(root);
        setSerialListingRoot(root);
        tavim_device_info* list = reinterpret_cast<tavim_device_info*>(this);
        int count = -1;
        EXPECT_EQ(tavim_list(TAVIM_CONNECTION_SERIAL, &list, &count), TAVIM_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(list, nullptr);
    }
}

}  // namespace
}  // namespace tavim::test

// tavim_list and tavim_free_list over the simulated HID service: which
// devices are listed, in which order, with which fields; the results for
// nothing found and for unusable arguments; and texts that outlive what they
// were read from.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <memory>
#include <string>
#include <vector>

#include "support/simulated_hid.h"
#include "transport/transports.h"

namespace tavim::test {
namespace {

// A list from tavim_list, freed when it goes.
struct DeviceList {
    // Starts at a non-null address, so a test that reads nullptr here knows tavim_list wrote it.
    // The destructor hands whatever is left to tavim_free_list, so the call has to replace this
    // value on its refusals too.
    tavim_device_info* entries = reinterpret_cast<tavim_device_info*>(&poison);
    // No list can have -1 entries, so a 0 seen later was written by the call.
    int count = -1;
    int result = 1;
    explicit DeviceList(int type) { result = tavim_list(type, &entries, &count); }
    ~DeviceList() { tavim_free_list(entries); }
    // A copy would free the same array a second time.
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    const tavim_device_info& operator[](int i) const { return entries[i]; }
    static inline int poison = 0;
};

// The addresses the flat enumeration reports, in its order. The vector is static so that the
// lambda can reach it without a capture and still pass as a plain function pointer. It outlasts
// the call, hence the clear at the start; the caller gets a copy.
std::vector<std::string> flatListingAddresses() {
    static std::vector<std::string> seen;
    seen.clear();
    enumerateUsbDevices([](const char* address, const DeviceInfoRecord*) {
        seen.emplace_back(address);
        // false lets the enumeration go on to the next device.
        return false;
    });
    return seen;
}

// Five devices, of which three are to be listed: hidraw2, hidraw5 and hidraw1, in the order they
// were added and not sorted by path.
class UsbDeviceListing : public testing::Test {
protected:
    void SetUp() override {
        hid.add({.path = "/dev/hidraw2", .serialNumber = "ABC123", .product = "Terminal", .manufacturer = "Maker"});
        hid.add({.path = "/dev/hidraw3", .productId = 0x0001, .serialNumber = "OTHER"});  // not a device we serve
        hid.add({.path = "/dev/hidraw4", .serialNumber = "LOCKED", .openable = false});   // no permission
        hid.add({.path = "/dev/hidraw5"});  // tells no strings
        // The product is 311 bytes: 11 for the name, whose a-umlaut takes two in UTF-8, and 300 of
        // padding. A shortened copy would fail the comparison.
        hid.add({.path = "/dev/hidraw1", .serialNumber = "Z9", .product = "Ter\xC3\xA4minal " + std::string(300, 'x')});
    }

    SimulatedHidService hid;
};

TEST_F(UsbDeviceListing, ListsTheDevicesThatOpenWithTheirFields) {
    DeviceList list(TAVIM_CONNECTION_USB);
    ASSERT_EQ(list.result, TAVIM_OK);
    // Stops the test here on a wrong count, as the lines below index up to 2.
    ASSERT_EQ(list.count, 3);
    const tavim_device_info& terminal = list[0];
    EXPECT_EQ(terminal.type, TAVIM_CONNECTION_USB);
    EXPECT_STREQ(terminal.address, "USB:///dev/hidraw2");
    EXPECT_STREQ(terminal.path, "/dev/hidraw2");
    EXPECT_STREQ(terminal.serial_number, "ABC123");
    EXPECT_STREQ(terminal.manufacturer, "Maker");
    EXPECT_STREQ(terminal.product, "Terminal");
    EXPECT_EQ(terminal.vendor_id, 0xF2A7);
    EXPECT_EQ(terminal.product_id, 0x004D);

    // hidraw3 and hidraw4 are dropped without leaving a gap, so hidraw5 is entry 1.
    const tavim_device_info& silent = list[1];
    EXPECT_STREQ(silent.address, "USB:///dev/hidraw5");
    // A string the device doesn't tell is empty, not null.
    ASSERT_NE(silent.serial_number, nullptr);
    EXPECT_STREQ(silent.serial_number, "");
    EXPECT_STREQ(silent.manufacturer, "");
    EXPECT_STREQ(silent.product, "");
    EXPECT_EQ(silent.vendor_id, 0xF2A7);

    // Texts come whole, longer than any field of the flat list.
    EXPECT_EQ(std::string(list[2].product), "Ter\xC3\xA4minal " + std::string(300, 'x'));
    EXPECT_STREQ(list[2].serial_number, "Z9");
}

// The flat listing's filter and order: entry n is what "USB://n" opens.
TEST_F(UsbDeviceListing, OrderIsTheFlatListingsAndIndexesOpenTheEntries) {
    DeviceList list(TAVIM_CONNECTION_USB);
    ASSERT_EQ(list.result, TAVIM_OK);
    std::vector<std::string> addresses;
    for (int i = 0; i < list.count; ++i) addresses.emplace_back(list[i].address);
    EXPECT_EQ(addresses, flatListingAddresses());
    for (int i = 0; i < list.count; ++i) {
        const std::string index = "USB://" + std::to_string(i);
        std::unique_ptr<iConnection> connection(createUsbConnection(index.c_str()));
        ASSERT_NE(connection, nullptr) << index;
        EXPECT_STREQ(connection->getAddress(), list[i].address) << index;
        connection->close();
    }
}

// The texts are the list's own: they stay when the devices they describe
// are gone, and each list has its own.
TEST(UsbDeviceListingTexts, OutliveTheDevicesAndEachOtherList) {
    // On the heap, so that the test can end the service while the first list is still held.
    auto hid = std::make_unique<SimulatedHidService>();
    hid->add({.path = "/dev/hidraw7", .serialNumber = "S-7", .product = "Seven", .manufacturer = "Maker"});
    DeviceList first(TAVIM_CONNECTION_USB);
    {
        // Freed at the end of this block, before the first list's texts are read: texts shared
        // between the two would be gone by then.
        DeviceList second(TAVIM_CONNECTION_USB);
        ASSERT_EQ(second.count, 1);
        // Compares the pointers, not the characters: equal text has to sit in separate storage.
        EXPECT_NE(second[0].address, first[0].address);
    }
    hid.reset();
    ASSERT_EQ(first.count, 1);
    EXPECT_STREQ(first[0].address, "USB:///dev/hidraw7");
    EXPECT_STREQ(first[0].path, "/dev/hidraw7");
    EXPECT_STREQ(first[0].serial_number, "S-7");
    EXPECT_STREQ(first[0].manufacturer, "Maker");
    EXPECT_STREQ(first[0].product, "Seven");
}

// One device fails by its product ID and the other by not opening, so each filter has to work for
// the list to be empty.
TEST(DeviceListingEmpty, NothingFoundIsCountZeroAndNull) {
    SimulatedHidService hid;
    hid.add({.path = "/dev/hidraw0", .productId = 0x0001});
    hid.add({.path = "/dev/hidraw1", .openable = false});
    DeviceList list(TAVIM_CONNECTION_USB);
    EXPECT_EQ(list.result, TAVIM_OK);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.entries, nullptr);
}

TEST(DeviceListingArguments, UnusableArgumentsAreRefused) {
    SimulatedHidService hid;
    hid.add({.path = "/dev/hidraw0"});
    // int{} gives the elements one type, which the braced list needs.
    for (int type : {int{TAVIM_CONNECTION_TCPIP}, -1, 3, 1000}) {
        SCOPED_TRACE(type);
        DeviceList list(type);
        EXPECT_EQ(list.result, TAVIM_E_ARGUMENT);
        EXPECT_EQ(list.entries, nullptr);
        EXPECT_EQ(list.count, 0);
    }
    // These types can be listed, so the refusal comes from the null pointer alone. The call is
    // made directly because DeviceList passes both pointers. Whichever output is given must still
    // be reset: count from -1 to 0, entries from the poison address to null.
    for (int type : {int{TAVIM_CONNECTION_USB}, int{TAVIM_CONNECTION_SERIAL}}) {
        SCOPED_TRACE(type);
        tavim_device_info* entries = reinterpret_cast<tavim_device_info*>(&DeviceList::poison);
        int count = -1;
        EXPECT_EQ(tavim_list(type, nullptr, &count), TAVIM_E_ARGUMENT);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(tavim_list(type, &entries, nullptr), TAVIM_E_ARGUMENT);
        EXPECT_EQ(entries, nullptr);
        EXPECT_EQ(tavim_list(type, nullptr, nullptr), TAVIM_E_ARGUMENT);
    }
    // Null is what an empty or refused listing leaves, so freeing it must do no harm; the check is
    // that the call returns.
    tavim_free_list(nullptr);
}

}  // namespace
}  // namespace tavim::test

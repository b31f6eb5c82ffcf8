// Address resolution and enumeration of USB devices, against simulated devices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/device_list.h"
#ifndef _WIN32
#include "support/debug_output_capture.h"
#endif
#include "support/simulated_hid.h"
#include "transport/transports.h"
#include "transport/usb/usb_connection.h"

namespace tavim::test {
namespace {

// Holds copies of what the visitor was given, as strings of its own, so tests can check them after
// the walk has ended.
struct Visited {
    std::string address;
    std::string serialNumber;  // "(null)" for none
    std::string scheme;
    std::string productId;
    uint32_t structSize;
};
// Kept outside the fixture because the enumeration takes a plain function, which has no access to
// a test object.
std::vector<Visited> visits;
// The visit count at which recordVisit ends the walk. No count equals -1, so that value lets the
// walk run to its end.
int stopAfter = -1;

// Returning true stops the enumeration. The visit is stored first, so with stopAfter at 1 the
// first device is recorded and the walk ends there.
bool recordVisit(const char* address, const DeviceInfoRecord* info) {
    visits.push_back({address, info->serialNumber ? info->serialNumber : "(null)", info->scheme, info->productId,
                      info->structSize});
    return static_cast<int>(visits.size()) == stopAfter;
}

class UsbAddressTest : public ::testing::Test {
protected:
    // The two globals outlive each test and are reset here. Of the seven devices, hidraw2 to
    // hidraw6 are accepted and take the indexes 0 to 4.
    void SetUp() override {
        visits.clear();
        stopAfter = -1;
        // Listed in this order; only the accepted ones count.
        hid.add({.path = "/dev/hidraw0", .vendorId = 0xF2A7, .productId = 0x004E, .serialNumber = "OTHERPID"});
        // Has product ID 004D like the accepted devices but another vendor ID, so leaving it out
        // shows that the product ID alone is not enough.
        hid.add({.path = "/dev/hidraw1", .vendorId = 0x1234, .productId = 0x004D, .serialNumber = "OTHERVID"});
        hid.add({.path = "/dev/hidraw2", .serialNumber = "ABC123"});
        hid.add({.path = "/dev/hidraw3", .serialNumber = "123"});
        hid.add({.path = "/dev/hidraw4"});  // no serial number
        hid.add({.path = "/dev/hidraw5", .serialNumber = "A"});
        hid.add({.path = "/dev/hidraw6", .serialNumber = "12"});
    }

    // The address the opened connection keeps, or "(null)" when nothing opened.
    std::string openedAddress(const char* address) {
        // The caller owns the returned connection. The address is copied into the returned string
        // before the connection is destroyed at the end of the function.
        std::unique_ptr<iConnection> connection(createUsbConnection(address));
        return connection ? connection->getAddress() : "(null)";
    }

    SimulatedHidService hid;
};

// A short text that starts with a digit is an index: 1x opens hidraw3, the device at index 1,
// though no serial number reads 1x. The three digits of 123 are matched as a serial number
// instead. Serial numbers match regardless of case but only in full, so abc123 finds ABC123 and
// ABC12 finds nothing. Addresses found through the listing come back in the path form.
TEST_F(UsbAddressTest, AddressForms) {
    struct Case {
        const char* address;
        const char* opens;  // the connection's address afterwards
        bool lists;         // resolution walks the device listing
    } cases[] = {
        {"USB://", "USB:///dev/hidraw2", true},
        {"usb://", "USB:///dev/hidraw2", true},
        {"USB://0", "USB:///dev/hidraw2", true},
        {"USB://1", "USB:///dev/hidraw3", true},
        {"USB://4", "USB:///dev/hidraw6", true},
        {"USB://5", "(null)", true},
        {"USB://12", "(null)", true},  // index 12, although a device has serial number 12
        {"USB://123", "USB:///dev/hidraw3", true},
        {"USB://1x", "USB:///dev/hidraw3", true},
        {"USB://A", "USB:///dev/hidraw5", true},
        {"USB://abc123", "USB:///dev/hidraw2", true},
        {"USB://ABC12", "(null)", true},
        {"USB://OTHERPID", "(null)", true},
        {"usb:///dev/hidraw3", "usb:///dev/hidraw3", false},  // a path: opened as given, address kept
        {"USB:///dev/hidraw9", "(null)", false},
        {"USB:///dev/hidraw0", "USB:///dev/hidraw0", false},  // a path is opened without the table check
        {"IP://127.0.0.1:5000", "(null)", false},
        {"SERIAL://PORT=COM1", "(null)", false},
        {"USB:/", "(null)", false},
        {"", "(null)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The listing count only grows, so comparing it before and after the call shows whether
        // this one address needed a listing.
        const int listingsBefore = hid.listings();
        EXPECT_EQ(openedAddress(c.address), c.opens);
        EXPECT_EQ(hid.listings() > listingsBefore, c.lists);
    }
    EXPECT_EQ(createUsbConnection(nullptr), nullptr);
}

// The longest address accepted has 255 characters and must be kept uncut.
TEST_F(UsbAddressTest, AddressesLongerThanTheFieldAreRefused) {
    const std::string longPath = "/" + std::string(248, 'p');  // 6 + 249 = 255 characters
    hid.add({.path = longPath});
    EXPECT_EQ(openedAddress(("USB://" + longPath).c_str()), "USB://" + longPath);
    // This device exists too, so the refusal comes from the address length of 256 and not from a
    // missing device.
    hid.add({.path = longPath + "q"});
    EXPECT_EQ(openedAddress(("USB://" + longPath + "q").c_str()), "(null)");
}

// Visits follow the listing order, and the returned count matches the visits. The third accepted
// device has no serial number, and its record carries a null pointer rather than an empty text.
TEST_F(UsbAddressTest, EnumerationVisitsAcceptedDevicesWithTheirRecords) {
    EXPECT_EQ(enumerateUsbDevices(&recordVisit), 5);
    ASSERT_EQ(visits.size(), 5u);
    EXPECT_EQ(visits[0].address, "USB:///dev/hidraw2");
    EXPECT_EQ(visits[0].serialNumber, "ABC123");
    EXPECT_EQ(visits[0].scheme, "USB://");
    EXPECT_EQ(visits[0].productId, "004D");
    EXPECT_EQ(visits[0].structSize, 32u);
    EXPECT_EQ(visits[2].address, "USB:///dev/hidraw4");
    EXPECT_EQ(visits[2].serialNumber, "(null)");
}

// The device at which the visitor stops is included in the returned count.
TEST_F(UsbAddressTest, VisitorStopsTheWalk) {
    stopAfter = 1;
    EXPECT_EQ(enumerateUsbDevices(&recordVisit), 1);
    EXPECT_EQ(visits.size(), 1u);
}

TEST_F(UsbAddressTest, ReportedAddressOpensTheSameDevice) {
    enumerateUsbDevices(&recordVisit);
    ASSERT_FALSE(visits.empty());
    // Taken after the enumeration, so that only a listing made by the opening itself could change
    // the count. A reported address holds a path and needs none.
    const int listingsBefore = hid.listings();
    EXPECT_EQ(openedAddress(visits[1].address.c_str()), visits[1].address);
    EXPECT_EQ(hid.listings(), listingsBefore);
}

// With the scheme this address would have 6 + 250 = 256 characters, one too many, so the count
// stays at the five devices of the fixture.
TEST_F(UsbAddressTest, PathsTooLongForAnAddressAreNotListed) {
    hid.add({.path = "/" + std::string(249, 'p')});
    EXPECT_EQ(enumerateUsbDevices(&recordVisit), 5);
}

// The device list is shared between tests, so it is emptied before and after use. Here
// addDeviceListEntry is the visitor in place of recordVisit.
TEST_F(UsbAddressTest, DeviceListEntries) {
    clearDeviceList();
    EXPECT_EQ(enumerateUsbDevices(&addDeviceListEntry), 5);
    const std::vector<DeviceListEntry> entries = deviceListSnapshot();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_STREQ(entries[0].reserved, "");
    EXPECT_STREQ(entries[0].serialNumber, "ABC123");
    EXPECT_STREQ(entries[0].address, "USB:///dev/hidraw2");
    EXPECT_STREQ(entries[0].productId, "004D");
    // A missing serial number, null in the visitor's record, becomes an empty text in the list
    // entry.
    EXPECT_STREQ(entries[2].serialNumber, "");
    clearDeviceList();
}

// Uses no fixture, so the one device present is of a product that is not accepted. The count is
// then 0, and the empty, index and serial number forms all give null.
TEST(UsbAddressNoDevice, NothingPresent) {
    SimulatedHidService hid;
    hid.add({.path = "/dev/hidraw0", .productId = 0x0001});
    EXPECT_EQ(enumerateUsbDevices(&recordVisit), 0);
    for (const char* address : {"USB://", "USB://0", "USB://ABC"}) {
        EXPECT_EQ(createUsbConnection(address), nullptr) << address;
    }
}

// A device the user may not open, listed ahead of one that opens: the
// listing leaves it out and names it on the debug output, so "USB://" and
// "USB://0" open the second. Only accepted devices are tried.
TEST(UsbListingOpenCheck, ADeviceWithoutPermissionIsLeftOut) {
    SimulatedHidService hid;
    hid.add({.path = "/dev/hidraw0", .productId = 0x0001, .openable = false});  // not ours
    hid.add({.path = "/dev/hidraw1", .serialNumber = "LOCKED", .openable = false});
    hid.add({.path = "/dev/hidraw2", .serialNumber = "OPENS"});
    // Without the fixture there is no SetUp, so visits left by an earlier test have to be cleared
    // by hand.
    visits.clear();
    stopAfter = -1;
#ifndef _WIN32
    // Has to exist before the enumeration, whose message about the locked device it collects.
    DebugOutputCapture debug;
#endif
    EXPECT_EQ(enumerateUsbDevices(&recordVisit), 1);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].address, "USB:///dev/hidraw2");
    // Read before the address cases below, which do lookups of their own. The device hidraw0 is
    // missing because its product ID rules it out before any attempt to open it.
    EXPECT_EQ(hid.checkedPaths(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2"}));
#ifndef _WIN32
    const std::string output = debug.take();
    EXPECT_NE(output.find("/dev/hidraw1 left out of the listing: Permission denied"), std::string::npos) << output;
    EXPECT_EQ(output.find("/dev/hidraw0"), std::string::npos) << output;
    EXPECT_EQ(output.find("/dev/hidraw2"), std::string::npos) << output;
#endif

    // Only the device that opens gets an index, so index 1 is past the end, and the serial number
    // LOCKED is not found although that device is present.
    struct Case {
        const char* address;
        const char* opens;
    } cases[] = {
        {"USB://", "USB:///dev/hidraw2"},
        {"USB://0", "USB:///dev/hidraw2"},
        {"USB://OPENS", "USB:///dev/hidraw2"},
        {"USB://1", "(null)"},
        {"USB://LOCKED", "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::unique_ptr<iConnection> connection(createUsbConnection(c.address));
        // Made a std::string so that the comparison is between texts and not between pointers.
        EXPECT_EQ(connection ? std::string(connection->getAddress()) : "(null)", c.opens);
    }
}

// Covers both ways to a failed open: the first three forms find no usable device in the listing,
// while the path form skips the listing and fails on opening the device itself.
TEST(UsbAddressNoDevice, UnopenableDeviceGivesNull) {
    SimulatedHidService hid;
    hid.add({.path = "/dev/hidraw0", .serialNumber = "S", .openable = false});
    for (const char* address : {"USB://", "USB://0", "USB://S", "USB:///dev/hidraw0"}) {
        EXPECT_EQ(createUsbConnection(address), nullptr) << address;
    }
}

}  // namespace
}  // namespace tavim::test

// requestDeviceList(2) on a fixture tty class tree: the listing root is an
// internal setting of the library's core, so this test links the core.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/host_events.h"
#include "transport/serial/serial_listing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SerialDeviceList : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(testing::TempDir()) / ("tavim_list_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Set before requestDeviceList runs, so the listing reads the fixture tree and not the
        // ports of the machine.
        tavim::setSerialListingRoot(root_.string());
    }
    void TearDown() override {
        // The root outlives the fixture inside the core. Without this, a later listing in the same
        // process would look in the tree deleted on the next line.
        tavim::setSerialListingRoot("/sys/class/tty");
        fs::remove_all(root_);
    }
    // A negative uartType writes no type file, while 0 writes one that says 0. The two are
    // different cases: ttyUSB0 has no type and is listed, ttyS0 says 0 and is not.
    void add(const std::string& name, bool device, int uartType = -1) {
        fs::create_directories(root_ / name);
        // The test creates only the link, not its target, so a port must be recognised by the link
        // alone.
        if (device) fs::create_directory_symlink("../../devices/x", root_ / name / "device");
        if (uartType >= 0) std::ofstream(root_ / name / "type") << uartType << "\n";
    }

    fs::path root_;
    tavim::test::HostEvents events;
};

TEST_F(SerialDeviceList, ListsEachPortWithItsAddress) {
    add("ttyUSB0", true);
    add("ttyS0", true, 0);  // no UART behind it
    add("ttyS1", true, 4);
    add("tty1", false);
    requestDeviceList(2);
    ASSERT_TRUE(events.waitForDeviceLists(1, 5s));
    const auto lists = events.deviceLists();
    EXPECT_EQ(lists[0].type, 2);
    // Of four entries two remain: ttyS0 falls out for its type 0, tty1 for its missing device
    // link.
    ASSERT_EQ(lists[0].entries.size(), 2u);
    EXPECT_EQ(lists[0].entries[0].address, "Serial://PORT=/dev/ttyS1");
    EXPECT_EQ(lists[0].entries[0].serialNumber, "/dev/ttyS1");
    EXPECT_EQ(lists[0].entries[0].productId, "/dev/ttyS1");
    EXPECT_EQ(lists[0].entries[0].reserved, "");
    EXPECT_EQ(lists[0].entries[1].address, "Serial://PORT=/dev/ttyUSB0");
}

TEST_F(SerialDeviceList, NoPortsNoCallback) {
    add("tty1", false);
    add("ttyS0", true, 0);
    requestDeviceList(2);
    // The list arrives before requestDeviceList returns, on this thread.
    EXPECT_TRUE(events.deviceLists().empty());
}

}  // namespace

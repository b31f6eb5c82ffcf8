// The device list: identical texts kept once, pointers valid across listings,
// and the list handed to the host's callback in order.
#include <gtest/gtest.h>

#include <chrono>

#include "api/device_list.h"
#include "api/library_globals.h"
#include "support/host_events.h"

namespace tavim {
namespace {

using namespace std::chrono_literals;

TEST(DeviceList, RepeatedListingsKeepEveryTextOnceAndEveryPointerValid) {
    test::HostEvents events;
    DeviceInfoRecord info;
    info.serialNumber = "SN-1";
    info.scheme = "USB://";
    info.productId = "0A1B";
    auto listOnce = [&] {
        clearDeviceList();
        addDeviceListEntry("USB:///dev/hidraw3", &info);
        addDeviceListEntry("Serial://PORT=/dev/ttyS0", nullptr);
        eventDelegate().onDeviceList(&deviceObject(), 0, deviceListSnapshot());
    };
    listOnce();
    const std::size_t texts = storedTextCount();
    listOnce();
    EXPECT_EQ(storedTextCount(), texts);

    ASSERT_TRUE(events.waitForDeviceLists(2, 1s));
    const auto lists = events.deviceLists();
    const auto& first = lists[0].entries;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].serialNumber, "SN-1");
    EXPECT_EQ(first[0].address, "USB:///dev/hidraw3");
    EXPECT_EQ(first[0].productId, "0A1B");
    EXPECT_EQ(first[1].serialNumber, "Serial://PORT=/dev/ttyS0");
    EXPECT_EQ(first[1].productId, "");
    EXPECT_EQ(first[1].reserved, "");
    // The first listing's pointers still read their texts after the second.
    EXPECT_STREQ(first[0].addressPointer, "USB:///dev/hidraw3");
    EXPECT_EQ(first[0].addressPointer, lists[1].entries[0].addressPointer);
    EXPECT_EQ(events.device(), static_cast<void*>(&deviceObject()));
}

}  // namespace
}  // namespace tavim

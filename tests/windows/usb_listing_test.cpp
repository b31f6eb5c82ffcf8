// USB HID through TAVIM.dll under Wine. Wine offers virtual HID devices of
// its own (none of them of the accepted vendor and product), so the listing
// runs the whole SetupAPI walk and accepts nothing.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <vector>

#include "support/host_events.h"

namespace {

using tavim::test::HostEvents;

TEST(UsbUnderWine, TheListingFindsNoAcceptedDevice) {
    HostEvents events;
    requestDeviceList(TAVIM_CONNECTION_USB);
    EXPECT_TRUE(events.deviceLists().empty());  // no entry: the callback is not called
}

TEST(UsbUnderWine, TheHandleListingFindsNoAcceptedDevice) {
    tavim_device_info* list = reinterpret_cast<tavim_device_info*>(&list);
    int count = -1;
    EXPECT_EQ(tavim_list(TAVIM_CONNECTION_USB, &list, &count), TAVIM_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    tavim_free_list(list);
}

TEST(UsbUnderWine, OpeningUsbReportsConnectingThenDisconnected) {
    HostEvents events;
    for (const char* address : {"USB://", ""}) {
        SCOPED_TRACE(address);
        events.clear();
        setAddress(address);
        openDevice();
        EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));
        EXPECT_FALSE(isDeviceConnected());
    }
}

}  // namespace

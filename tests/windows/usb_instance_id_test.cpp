// What the serial listing reads from the instance IDs of the device nodes a
// COM port sits on: a USB device's IDs and serial number, and nothing from
// any other node.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win32/usb_instance_id.h"

namespace tavim::platform {
namespace {

TEST(UsbInstanceId, DevicesGiveTheirIdsAndSerialNumber) {
    struct Case {
        const char* id;
        uint16_t vendorId, productId;
        const char* serialNumber;
    } cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", 0x0403, 0x6001, "A50285BI"},
        {"usb\\vid_2341&pid_0043\\95530343834351A0E1B1", 0x2341, 0x0043, "95530343834351A0E1B1"},
        {"USB\\VID_067B&PID_2303\\5&2C7E2F1B&0&3", 0x067B, 0x2303, ""},  // made up by Windows
        {"USB\\VID_F2A7&PID_004D\\", 0xF2A7, 0x004D, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::optional<UsbInstanceId> parsed = parseUsbInstanceId(c.id);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->vendorId, c.vendorId);
        EXPECT_EQ(parsed->productId, c.productId);
        EXPECT_EQ(parsed->serialNumber, c.serialNumber);
    }
}

TEST(UsbInstanceId, OtherNodesGiveNothing) {
    for (const char* id : {
             "USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C4D&0&0000",  // an interface: its parent is the device
             "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",      // the converter's own bus
             "ACPI\\PNP0501\\1",                                // a UART on the board
             "USB\\ROOT_HUB30\\4&1B2C3D4E&0&0",
             "USB\\VID_04G3&PID_6001\\X",                       // not hex
             "USB\\VID_0403&PID_6001",                          // no instance part
             "USB\\VID_0403",
             "",
         }) {
        EXPECT_FALSE(parseUsbInstanceId(id).has_value()) << id;
    }
}

}  // namespace
}  // namespace tavim::platform

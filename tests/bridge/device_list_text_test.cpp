/*
 * Checks how deviceListText flattens an array of entries into one text: commas between the four
 * fields, and a semicolon after each entry, the last included.
 */
#include "device_list_text.h"

#include <gtest/gtest.h>

namespace {

using tavimj::deviceListText;

TEST(DeviceListText, JoinsFourFieldsPerEntry) {
    const DeviceListEntry ports[] = {{"", "COM3", "Serial://PORT=COM3", "COM3"},
                                     {"", "COM4", "Serial://PORT=COM4", "COM4"}};
    EXPECT_EQ(deviceListText(ports, 2), ",COM3,Serial://PORT=COM3,COM3;,COM4,Serial://PORT=COM4,COM4;");
    // The count decides, not the array's length.
    EXPECT_EQ(deviceListText(ports, 1), ",COM3,Serial://PORT=COM3,COM3;");
}

TEST(DeviceListText, AbsentFieldsAreEmpty) {
    const DeviceListEntry entries[] = {{nullptr, nullptr, nullptr, nullptr}, {"", "S1", nullptr, "0A1B"}};
    // A null field keeps its commas, so later fields hold their positions.
    EXPECT_EQ(deviceListText(entries, 2), ",,,;,S1,,0A1B;");
}

TEST(DeviceListText, NoEntriesGiveTheEmptyText) {
    const DeviceListEntry one[] = {{"", "a", "b", "c"}};
    EXPECT_EQ(deviceListText(one, 0), "");
    // A negative count must not be taken for a huge unsigned one.
    EXPECT_EQ(deviceListText(one, -3), "");
    EXPECT_EQ(deviceListText(nullptr, 2), "");
}

}  // namespace

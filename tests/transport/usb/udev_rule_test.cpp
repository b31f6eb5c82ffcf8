// The udev rule that gives users access to the devices names exactly the
// vendor/product pairs the USB transport accepts: a device added to the
// table without a rule line would open for root only.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "transport/usb/usb_devices.h"

namespace tavim {
namespace {

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

TEST(UdevRule, GrantsAccessToEverySupportedDeviceAndNoOther) {
    std::ifstream rules(TAVIM_UDEV_RULE_PATH);
    ASSERT_TRUE(rules.is_open()) << TAVIM_UDEV_RULE_PATH;
    // udev compares the sysfs attributes as text: four lower-case hex digits.
    static const std::regex line(
        R"re(^SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", )re"
        R"re(MODE="0660", GROUP="plugdev", TAG\+="uaccess"$)re");
    std::set<std::pair<std::string, std::string>> inRule;
    std::string text;
    while (std::getline(rules, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "a rule line of another form: " << text;
        inRule.emplace(m[1].str(), m[2].str());
    }
    std::set<std::pair<std::string, std::string>> supported;
    for (const UsbDeviceId& id : supportedUsbDevices) supported.emplace(hex4(id.vendorId), hex4(id.productId));
    EXPECT_EQ(inRule, supported);
}

}  // namespace
}  // namespace tavim

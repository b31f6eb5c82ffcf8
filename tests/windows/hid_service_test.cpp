// The Windows HID service against the virtual HID devices Wine provides
// (vendor 845E): the SetupAPI walk, attributes, capabilities, and a blocked
// input read ended by stop() and by closeHandle().
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/hid.h"

namespace tavim::platform {
namespace {

using namespace std::chrono_literals;

// Each call walks the system again and keeps the interfaces whose vendor matches. With no match
// the result is empty, so tests that need a device assert on that before they use front() or loop.
std::vector<HidInterface> wineDevices() {
    std::vector<HidInterface> found;
    for (HidInterface& i : systemHidService().listInterfaces())
        if (i.attributes.vendorId == 0x845E) found.push_back(std::move(i));
    return found;
}

// Attributes reach the caller by two routes, from the walk and from an opened device, and both
// must give the same vendor and product.
TEST(WindowsHid, TheWalkFindsWinesVirtualDevicesWithTheirAttributes) {
    const std::vector<HidInterface> devices = wineDevices();
    ASSERT_FALSE(devices.empty());
    for (const HidInterface& d : devices) {
        EXPECT_FALSE(d.path.empty());
        std::unique_ptr<HidDevice> open = systemHidService().open(d.path);
        if (!open) continue;  // another program may hold it
        const std::optional<HidAttributes> attributes = open->attributes();
        ASSERT_TRUE(attributes.has_value());
        EXPECT_EQ(attributes->vendorId, d.attributes.vendorId);
        EXPECT_EQ(attributes->productId, d.attributes.productId);
        const std::optional<HidReportLengths> lengths = open->reportLengths();
        ASSERT_TRUE(lengths.has_value());
        // The blocked-read tests size their buffer from this length, so it has to be more than
        // zero.
        EXPECT_GT(lengths->input, 0u);
    }
    // A path of the right shape that names no device gives null.
    EXPECT_EQ(systemHidService().open("\\\\?\\hid#nothing#here"), nullptr);
}

// The listing reads the same strings an open device gives.
TEST(WindowsHid, TheWalkGivesEachDevicesStrings) {
    const std::vector<HidInterface> devices = wineDevices();
    ASSERT_FALSE(devices.empty());
    for (const HidInterface& d : devices) {
        SCOPED_TRACE(d.path);
        std::unique_ptr<HidDevice> open = systemHidService().open(d.path);
        if (!open) continue;  // another program may hold it
        EXPECT_EQ(d.serialNumber, open->string(HidString::serialNumber));
        EXPECT_EQ(d.manufacturer, open->string(HidString::manufacturer));
        EXPECT_EQ(d.product, open->string(HidString::product));
    }
}

// Any file opens; the service opens only a HID device.
TEST(WindowsHid, PathsThatAreNotHidDevicesAreRefused) {
    // The file really exists, so a refusal has to come from the check of its kind and not from a
    // missing path. NUL is the second case, a device name that is no HID device.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "tavim-not-a-hid-device.txt";
    // The unnamed stream is destroyed at the end of this statement, so the text is written and the
    // file closed before the service tries the path.
    std::ofstream(file) << "plain text";
    for (const std::string& path : {file.string(), std::string("\\\\.\\NUL")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(systemHidService().open(path), nullptr);
        // open() returns only null, so the reason is asked for in a second call with the same
        // path.
        const std::optional<Failure> failure = systemHidService().openFailure(path);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->fault, Fault::wrongKind);
        EXPECT_EQ(failure->message, "not a HID device");
    }
    // The overload with an error code keeps a failed removal from throwing. The check that follows
    // needs the file gone: the same path must now give notFound where it gave wrongKind before.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    // Gone: the system's message.
    const std::optional<Failure> gone = systemHidService().openFailure(file.string());
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->fault, Fault::notFound);
    EXPECT_FALSE(gone->message.empty());
    for (const HidInterface& d : wineDevices()) {
        if (std::unique_ptr<HidDevice> open = systemHidService().open(d.path)) {
            // The device is let go first, so that openFailure() is asked while this test holds no
            // handle on it. A device that can be opened has no failure to report.
            open.reset();
            EXPECT_EQ(systemHidService().openFailure(d.path), std::nullopt) << d.path;
        }
    }
}

// A read that no report will end, ended from another thread.
void expectReadEndedBy(void (*end)(HidDevice&), HidReadResult expected) {
    const std::vector<HidInterface> devices = wineDevices();
    ASSERT_FALSE(devices.empty());
    std::unique_ptr<HidDevice> device = systemHidService().open(devices.front().path);
    ASSERT_NE(device, nullptr);
    const std::size_t capacity = device->reportLengths().value_or(HidReportLengths{0, 64}).input;
    // The task uses device and capacity by reference. The future is declared after them and its
    // destructor waits for the task, so both outlive the read. launch::async is needed as well: a
    // deferred task would not start until get().
    auto reading = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(capacity);
        std::size_t length = 0;
        return device->readInputReport(buffer.data(), buffer.size(), length);
    });
    // Without this check a read that returned at once would look like one ended by the call below.
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);  // really blocked
    end(*device);
    // The limit applies only when the read fails to end; a read that ends in time is taken up at
    // once.
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), expected);
}

TEST(WindowsHid, StopEndsABlockedRead) {
    // The lambda captures nothing, which is what lets it convert to the plain function pointer the
    // helper takes.
    expectReadEndedBy([](HidDevice& d) { d.stop(); }, HidReadResult::stopped);
}

TEST(WindowsHid, ClosingTheHandleEndsABlockedReadAsFailed) {
    // The result differs from that of stop(), so a reader can tell a requested end from a handle
    // that went away under it.
    expectReadEndedBy([](HidDevice& d) { d.closeHandle(); }, HidReadResult::failed);
}

}  // namespace
}  // namespace tavim::platform

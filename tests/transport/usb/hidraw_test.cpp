// The hidraw service on recorded fixtures: report descriptors of real kinds
// of device, uevent texts, a sysfs tree laid out as the kernel lays it out,
// and a pseudo-terminal standing in for a node, to run the read path
// (report-ID form, stop, hang-up) on a real kernel object.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "hidraw_fixtures.h"
#include "support/debug_output_capture.h"
#include "support/descriptor_limit.h"
#include "platform/posix/hid_report_descriptor.h"
#include "platform/posix/hidraw.h"
#include "transport/transports.h"
#include "transport/usb/hid_service_choice.h"
#include "transport/usb/usb_connection.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using platform::HidReadResult;

TEST(ReportDescriptor, LengthsAsWindowsCountsThem) {
    struct Case {
        const char* what;
        Bytes descriptor;
        uint32_t input, output, feature;
        bool numbered;
    } cases[] = {
        {"boot keyboard", kBootKeyboard, 9, 2, 0, false},
        {"boot mouse", kBootMouse, 4, 0, 0, false},
        {"vendor terminal", kVendorTerminal, 65, 0, 65, true},
        {"keyboard with media keys", kKeyboardWithMediaKeys, 9, 0, 0, true},
        {"feature reports of odd bit counts", kFeatureReportsOfOddSizes, 0, 0, 4, true},
        {"empty descriptor", {}, 0, 0, 0, false},
        {"Push/Pop restore size, count and report ID",
         {0x75, 0x08, 0x95, 0x04, 0x85, 0x01, 0xA4, 0x85, 0x02, 0x95, 0x10, 0x81, 0x02, 0xB4, 0xB1, 0x02},
         17, 0, 5, true},
        {"long items are skipped; four-byte item values are read whole",
         {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x77, 0x08, 0x00, 0x00, 0x00, 0x97, 0x03, 0x00, 0x00, 0x00, 0x81, 0x02},
         4, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto summary = platform::summarizeReportDescriptor(c.descriptor.data(), c.descriptor.size());
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->lengths.input, c.input);
        EXPECT_EQ(summary->outputLength, c.output);
        EXPECT_EQ(summary->lengths.feature, c.feature);
        EXPECT_EQ(summary->numberedReports, c.numbered);
    }
}

TEST(ReportDescriptor, UnusableDescriptors) {
    const Bytes cases[] = {
        Bytes(kVendorTerminal.begin(), kVendorTerminal.end() - 2),  // last item cut short
        {0x75, 0x08, 0xB4},                                          // Pop without Push
        {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},            // report ID 0
        {0xFE, 0x05, 0x10, 0x01},                                    // long item cut short
        {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02},  // absurd report size
    };
    for (const Bytes& d : cases) EXPECT_FALSE(platform::summarizeReportDescriptor(d.data(), d.size()));
}

TEST(HidUevent, Parsing) {
    auto usb = platform::parseHidUevent(usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "ABC123"));
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->bus, 0x0003);
    EXPECT_EQ(usb->vendorId, 0xF2A7);
    EXPECT_EQ(usb->productId, 0x004D);
    EXPECT_EQ(usb->name, "Maker Terminal");
    EXPECT_EQ(usb->uniq, "ABC123");

    auto bluetooth = platform::parseHidUevent(
        "DRIVER=hid-generic\nHID_ID=0005:0000046D:0000B012\nHID_NAME=BT Mouse\nHID_PHYS=aa:bb:cc:dd:ee:ff\n"
        "HID_UNIQ=11:22:33:44:55:66\nMODALIAS=hid:b0005g0001v0000046Dp0000B012\n");
    ASSERT_TRUE(bluetooth);
    EXPECT_EQ(bluetooth->bus, 0x0005);
    EXPECT_EQ(bluetooth->uniq, "11:22:33:44:55:66");

    auto noSerial = platform::parseHidUevent(usbUevent("0003:00001234:00005678", "Keyboard", ""));
    ASSERT_TRUE(noSerial);
    EXPECT_FALSE(noSerial->uniq);

    for (const char* bad : {"HID_NAME=x\n", "HID_ID=0003:0000F2A7\n", "HID_ID=0003:1F2A7AAAA:0000004D\n",
                            "HID_ID=0003:0001F2A7:0000004D\n", "HID_ID=00g3:0000F2A7:0000004D\n", ""}) {
        EXPECT_FALSE(platform::parseHidUevent(bad)) << bad;
    }
}

class HidrawSysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.add({.name = "hidraw0",
                  .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "ABC123"),
                  .reportDescriptor = kVendorTerminal,
                  .hidDeviceName = "0003:F2A7:004D.0001",
                  .usbBcdDevice = "0102",
                  .usbProduct = "Terminal",
                  .usbManufacturer = "Maker"},
                 2);
        tree.add({.name = "hidraw1",
                  .uevent = usbUevent("0003:00001234:00005678", "Some Keyboard", ""),
                  .reportDescriptor = kBootKeyboard,
                  .hidDeviceName = "0003:1234:5678.0002",
                  .usbBcdDevice = "0110",
                  .usbProduct = "Keyboard",
                  .usbManufacturer = {}},
                 3);
        tree.add({.name = "hidraw10",
                  .uevent = "HID_ID=0005:0000046D:0000B012\nHID_NAME=BT Mouse\nHID_UNIQ=11:22:33:44:55:66\n",
                  .reportDescriptor = kBootMouse,
                  .hidDeviceName = "0005:046D:B012.0003",
                  .usbBcdDevice = {},
                  .usbProduct = {},
                  .usbManufacturer = {},
                  .usbParent = false},
                 4);
        // A node whose uevent is unreadable is left out.
        tree.add({.name = "hidraw2", .uevent = "MAJOR=239\n", .reportDescriptor = {}, .hidDeviceName = "0003:0:0.0004"},
                 5);
        // Our kind of device without a report_descriptor file in sysfs.
        tree.add({.name = "hidraw3",
                  .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", "DEF456"),
                  .reportDescriptor = {},
                  .hidDeviceName = "0003:F2A7:004D.0005"},
                 6);
    }

    SysfsTree tree;
    platform::HidrawSysfs sysfs{tree.sys().string(), tree.dev().string()};
};

TEST_F(HidrawSysfsTest, ListsNodesInNumberOrderWithWhatSysfsTells) {
    const auto nodes = sysfs.listNodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].name, "hidraw0");
    EXPECT_EQ(nodes[1].name, "hidraw1");
    EXPECT_EQ(nodes[2].name, "hidraw3");
    EXPECT_EQ(nodes[3].name, "hidraw10");

    const platform::HidrawNode& terminal = nodes[0];
    EXPECT_EQ(terminal.path, tree.dev().string() + "/hidraw0");
    EXPECT_EQ(terminal.attributes.vendorId, 0xF2A7);
    EXPECT_EQ(terminal.attributes.productId, 0x004D);
    EXPECT_EQ(terminal.attributes.version, 0x0102);
    EXPECT_EQ(terminal.serialNumber, "ABC123");
    EXPECT_EQ(terminal.product, "Terminal");
    EXPECT_EQ(terminal.manufacturer, "Maker");
    EXPECT_EQ(terminal.reportDescriptor, kVendorTerminal);

    EXPECT_FALSE(nodes[1].serialNumber);
    EXPECT_FALSE(nodes[1].manufacturer);
    EXPECT_FALSE(nodes[2].reportDescriptor);

    const platform::HidrawNode& mouse = nodes[3];
    EXPECT_EQ(mouse.attributes.version, 0);
    EXPECT_EQ(mouse.product, "BT Mouse");  // no USB device above it: the HID name
    EXPECT_EQ(mouse.serialNumber, "11:22:33:44:55:66");
    EXPECT_FALSE(mouse.manufacturer);
}

TEST_F(HidrawSysfsTest, DescribeRejectsNamesOutsideTheClass) {
    EXPECT_FALSE(sysfs.describe("../hidraw0"));
    EXPECT_FALSE(sysfs.describe(".."));
    EXPECT_FALSE(sysfs.describe("hidraw99"));
}

TEST(HidrawSysfsMissing, NoClassDirectoryListsNothing) {
    platform::HidrawSysfs sysfs("/nonexistent-sysfs-root", "/dev");
    EXPECT_TRUE(sysfs.listNodes().empty());
}

// A pseudo-terminal in raw mode whose slave stands in for a hidraw node.
class FakeNode {
public:
    FakeNode() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0) return;
        slavePath_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        termios raw{};
        if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) return;
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
    }
    ~FakeNode() {
        hangUp();
        if (slave_ >= 0) ::close(slave_);
    }
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    bool ready() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slavePath() const { return slavePath_; }
    bool send(const Bytes& report) {
        return ::write(master_, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    }
    // The device goes away: every open of the slave sees a hang-up.
    void hangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// The pseudo-terminals below stand in for hidraw nodes; the kernel's own
// check would refuse them, as it refuses everything but a HID device.
bool terminalStandsInForNode(int fd) { return ::isatty(fd) == 1; }

// The accepted devices the transport lists, as "address serial".
std::vector<std::string> usbListing() {
    static std::vector<std::string> seen;
    seen.clear();
    enumerateUsbDevices([](const char* address, const DeviceInfoRecord* info) {
        seen.push_back(std::string(address) + " " + (info->serialNumber ? info->serialNumber : "(null)"));
        return false;
    });
    return seen;
}

class HidrawNodeTest : public HidrawSysfsTest {
protected:
    // Links dev/<name> to the pseudo-terminal.
    void linkNode(const char* name) { std::filesystem::create_symlink(node.slavePath(), tree.dev() / name); }

    // Links dev/<name> to the pseudo-terminal and opens it through the service.
    std::unique_ptr<platform::HidDevice> openAs(const char* name) {
        if (!node.ready()) return nullptr;
        linkNode(name);
        return service->open((tree.dev() / name).string());
    }

    // One read on another thread, so that a fault shows as a failed wait
    // rather than a hang.
    std::future<std::pair<HidReadResult, Bytes>> readAsync(platform::HidDevice& device, std::size_t capacity) {
        return std::async(std::launch::async, [&device, capacity] {
            Bytes buffer(capacity, 0xEE);
            std::size_t length = 0;
            HidReadResult result = device.readInputReport(buffer.data(), buffer.size(), length);
            buffer.resize(length);
            return std::make_pair(result, buffer);
        });
    }

    FakeNode node;
    std::unique_ptr<platform::HidService> service =
        platform::makeHidrawService(tree.sys().string(), tree.dev().string(), terminalStandsInForNode);
};

TEST_F(HidrawNodeTest, UsbEnumerationOverHidraw) {
    ASSERT_TRUE(node.ready());
    linkNode("hidraw0");
    linkNode("hidraw3");
    usb::useHidService(service.get());
    const std::vector<std::string> seen = usbListing();
    usb::useHidService(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"USB://" + tree.dev().string() + "/hidraw0 ABC123",
                                              "USB://" + tree.dev().string() + "/hidraw3 DEF456"}));
}

// Two accepted devices in sysfs, the first of which does not open: it is left
// out of the listing, named with the reason on the debug output, and
// "USB://" and "USB://0" both open the second. (As root, file permissions
// stop no open, so the first node fails in ways that hold for root too; the
// permission case itself runs against the simulated service.)
TEST_F(HidrawNodeTest, ListingLeavesOutANodeThatDoesNotOpen) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(node.ready());
    linkNode("hidraw3");
    const fs::path first = tree.dev() / "hidraw0";
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
        std::string reason;
    } cases[] = {
        {"no node at all", [](const fs::path&) {}, std::generic_category().message(ENOENT)},
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink(p.string() + "-gone", p); },
         std::generic_category().message(ENOENT)},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, std::generic_category().message(EISDIR)},
        {"a regular file", [](const fs::path& p) { std::ofstream(p) << "text"; }, "not a HID device"},
        {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "not a HID device"},
    };
    usb::useHidService(service.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(first, ignored);
        c.make(first);
        DebugOutputCapture debug;
        EXPECT_EQ(usbListing(), (std::vector<std::string>{"USB://" + tree.dev().string() + "/hidraw3 DEF456"}));
        EXPECT_NE(debug.take().find(first.string() + " left out of the listing: " + c.reason), std::string::npos);
        for (const char* address : {"USB://", "USB://0"}) {
            std::unique_ptr<iConnection> connection(createUsbConnection(address));
            ASSERT_TRUE(connection) << address;
            EXPECT_EQ(std::string(connection->getAddress()), "USB://" + tree.dev().string() + "/hidraw3");
            connection->close();
        }
        EXPECT_FALSE(createUsbConnection("USB://1"));
    }
    usb::useHidService(nullptr);
}

// Anything opens as a file; the service opens only a HID device. Each of
// these opens as a file and is refused, through a fixture service with the
// kernel's check and through the system's service alike.
TEST_F(HidrawNodeTest, PathsThatAreNotHidDevicesAreRefused) {
    ASSERT_TRUE(node.ready());
    const std::string regularFile = (tree.dev() / "notes.txt").string();
    std::ofstream(regularFile) << "not a device";
    auto kernelChecked = platform::makeHidrawService(tree.sys().string(), tree.dev().string());
    for (const std::string& path : {std::string("/dev/null"), regularFile, node.slavePath()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(kernelChecked->open(path));
        const std::optional<platform::Failure> failure = kernelChecked->openFailure(path);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->fault, platform::Fault::wrongKind);
        EXPECT_EQ(failure->message, "not a HID device");
        EXPECT_FALSE(platform::systemHidService().open(path));
    }
    const std::optional<platform::Failure> gone = kernelChecked->openFailure(regularFile + "-gone");
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->fault, platform::Fault::notFound);
    EXPECT_EQ(gone->message, std::generic_category().message(ENOENT));
}

// A process out of descriptors: the node does not open for want of them,
// which is said as such (TAVIM_E_MEMORY, the system's text), not as a
// device that is not there.
TEST_F(HidrawNodeTest, AnOpenWithoutAFreeDescriptorSaysSo) {
    if (tavim::test::typeChecksNeedDescriptors()) GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
    ASSERT_TRUE(node.ready());
    linkNode("hidraw0");
    const std::string path = (tree.dev() / "hidraw0").string();
    usb::useHidService(service.get());
    std::optional<platform::Failure> failure;
    OpenFailure why;
    iConnection* connection = nullptr;
    {
        tavim::test::NoFreeDescriptors full;
        ASSERT_TRUE(full.lowered());
        failure = service->openFailure(path);
        connection = createUsbConnection(("USB://" + path).c_str(), {}, &why);
    }
    usb::useHidService(nullptr);
    EXPECT_EQ(connection, nullptr);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->fault, platform::Fault::memory);
    EXPECT_EQ(failure->message, std::generic_category().message(EMFILE));
    EXPECT_EQ(why.fault, platform::Fault::memory) << why.text;
    EXPECT_NE(why.text.find(std::generic_category().message(EMFILE)), std::string::npos) << why.text;
}

TEST_F(HidrawNodeTest, NumberedReportKeepsItsIdAndIsPadded) {
    auto device = openAs("hidraw0");
    ASSERT_TRUE(device);
    auto lengths = device->reportLengths();
    ASSERT_TRUE(lengths);
    EXPECT_EQ(lengths->input, 65u);
    EXPECT_EQ(lengths->feature, 65u);
    auto attributes = device->attributes();
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->version, 0x0102);
    EXPECT_EQ(device->string(platform::HidString::serialNumber), "ABC123");
    EXPECT_EQ(device->string(platform::HidString::product), "Terminal");
    EXPECT_FALSE(device->indexedString(4));

    auto read = readAsync(*device, 65);
    ASSERT_TRUE(node.send({0x02, 0xAA, 0xBB}));
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto [result, report] = read.get();
    EXPECT_EQ(result, HidReadResult::report);
    Bytes expected = {0x02, 0xAA, 0xBB};
    expected.resize(65, 0);
    EXPECT_EQ(report, expected);
}

// hidraw passes on a report longer than the descriptor declares as it came
// (the simulated device never sends one): the connection gets the declared
// length, and the cut is named on the debug output.
TEST_F(HidrawNodeTest, LongerReportIsCutToTheDeclaredLengthAndNamed) {
    auto device = openAs("hidraw0");
    ASSERT_TRUE(device);
    DebugOutputCapture debug;
    auto read = readAsync(*device, 65);
    Bytes report(101);
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i + 2);
    ASSERT_TRUE(node.send(report));
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto [result, got] = read.get();
    EXPECT_EQ(result, HidReadResult::report);
    EXPECT_EQ(got, Bytes(report.begin(), report.begin() + 65));
    EXPECT_NE(debug.take().find("hidraw: input report of 101 bytes is longer than the 65"), std::string::npos);
}

TEST_F(HidrawNodeTest, UnnumberedReportGetsIdZeroInFront) {
    auto device = openAs("hidraw1");
    ASSERT_TRUE(device);
    ASSERT_EQ(device->reportLengths()->input, 9u);
    auto read = readAsync(*device, 9);
    ASSERT_TRUE(node.send({0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto [result, report] = read.get();
    EXPECT_EQ(result, HidReadResult::report);
    EXPECT_EQ(report, (Bytes{0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// A take of a waiting report never waits: nothing there is `empty`; a
// report there comes as a read gives it; stop and a closed handle end it as
// they end a read.
TEST_F(HidrawNodeTest, TakingAWaitingReportNeverWaits) {
    auto device = openAs("hidraw0");
    ASSERT_TRUE(device);
    const auto take = [&device] {
        return std::async(std::launch::async, [&device] {
            Bytes buffer(65, 0xEE);
            std::size_t length = 0;
            HidReadResult result = device->takeWaitingReport(buffer.data(), buffer.size(), length);
            buffer.resize(length);
            return std::make_pair(result, buffer);
        });
    };
    auto none = take();
    ASSERT_EQ(none.wait_for(5s), std::future_status::ready) << "it waited";
    EXPECT_EQ(none.get(), std::make_pair(HidReadResult::empty, Bytes()));

    ASSERT_TRUE(node.send({0x02, 0x11}));
    // The bytes reach the node's side a moment after the write.
    std::pair<HidReadResult, Bytes> got{HidReadResult::empty, {}};
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         got.first == HidReadResult::empty && std::chrono::steady_clock::now() < end;) {
        got = take().get();
    }
    Bytes expected = {0x02, 0x11};
    expected.resize(65, 0);
    EXPECT_EQ(got, std::make_pair(HidReadResult::report, expected));
    EXPECT_EQ(take().get().first, HidReadResult::empty);

    ASSERT_TRUE(node.send({0x02, 0x22}));
    device->stop();
    EXPECT_EQ(take().get().first, HidReadResult::stopped);
    auto second = openAs("hidraw3");
    ASSERT_TRUE(second);
    second->closeHandle();
    std::size_t length = 7;
    Bytes buffer(65);
    EXPECT_EQ(second->takeWaitingReport(buffer.data(), buffer.size(), length), HidReadResult::failed);
    EXPECT_EQ(length, 0u);
}

TEST_F(HidrawNodeTest, StopEndsABlockedRead) {
    auto device = openAs("hidraw0");
    ASSERT_TRUE(device);
    auto read = readAsync(*device, 65);
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);  // blocked, as it should be
    device->stop();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get().first, HidReadResult::stopped);
    EXPECT_EQ(readAsync(*device, 65).get().first, HidReadResult::stopped);
}

TEST_F(HidrawNodeTest, HangUpAndClosedHandleFailTheRead) {
    auto device = openAs("hidraw0");
    ASSERT_TRUE(device);
    auto read = readAsync(*device, 65);
    node.hangUp();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get().first, HidReadResult::failed);

    FakeNode other;
    ASSERT_TRUE(other.ready());
    std::filesystem::create_symlink(other.slavePath(), tree.dev() / "hidraw3");
    auto second = service->open((tree.dev() / "hidraw3").string());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->reportLengths());  // no descriptor in sysfs, and a terminal answers no HID ioctl
    auto blocked = readAsync(*second, 128);
    second->closeHandle();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get().first, HidReadResult::failed);
    const uint8_t report[] = {5, 1};
    EXPECT_FALSE(second->sendFeatureReport(report, sizeof report));
}

TEST_F(HidrawNodeTest, FeatureReportIoctlRefusedByANonHidNode) {
    auto device = openAs("hidraw0");
    ASSERT_TRUE(device);
    Bytes report(65, 0);
    report[0] = 5;
    EXPECT_FALSE(device->sendFeatureReport(report.data(), report.size()));
    EXPECT_FALSE(service->open((tree.dev() / "hidraw9").string()));
}

// The whole transport over the hidraw service: listing from sysfs, opening
// the node, an input report delivered, the hang-up reported as a lost link.
TEST_F(HidrawNodeTest, UsbConnectionOverHidraw) {
    ASSERT_TRUE(node.ready());
    std::filesystem::create_symlink(node.slavePath(), tree.dev() / "hidraw0");
    struct Events {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Bytes> data;
        int lost = 0;
    } events;
    // Both callbacks with the open, before the reader starts.
    OpenOptions options;
    options.callbacks.lost = [](const char*, int, void* c) {
        auto* e = static_cast<Events*>(c);
        std::lock_guard lock(e->mutex);
        ++e->lost;
        e->changed.notify_all();
    };
    options.callbacks.lostContext = &events;
    options.callbacks.data = [](iConnection*, uint8_t* data, int length, void* c) {
        auto* e = static_cast<Events*>(c);
        std::lock_guard lock(e->mutex);
        e->data.emplace_back(data, data + length);
        e->changed.notify_all();
    };
    options.callbacks.dataContext = &events;
    usb::useHidService(service.get());
    std::unique_ptr<iConnection> connection(createUsbConnection("USB://abc123", options));
    usb::useHidService(nullptr);
    ASSERT_TRUE(connection);
    EXPECT_EQ(std::string(connection->getAddress()), "USB://" + tree.dev().string() + "/hidraw0");

    ASSERT_TRUE(node.send({0x02, 0x10, 0x20}));
    {
        std::unique_lock lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, 5s, [&] { return !events.data.empty(); }));
        Bytes expected = {0x10, 0x20};
        expected.resize(64, 0);
        EXPECT_EQ(events.data[0], expected);
    }
    const uint8_t payload[] = {1, 2};
    EXPECT_EQ(connection->sendData(payload, 2, 0), 1);  // a terminal takes no feature report
    node.hangUp();
    {
        std::unique_lock lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, 5s, [&] { return events.lost == 1; }));
    }
    connection->close();
}

}  // namespace
}  // namespace tavim::test

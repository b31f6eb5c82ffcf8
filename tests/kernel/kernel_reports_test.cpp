// Reports through the real hidraw driver, checked byte for byte on the
// device side (uhid): sends as feature report 5 with its report-number byte,
// block series split by the host and joined on the device, a device that
// refuses a feature report, input reports whole, in order and joined.
#include <gtest/gtest.h>

#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "support/debug_output_capture.h"
#include "support/host_events.h"
#include "transport/usb/feature_series.h"
#include "transport/usb/usb_reports.h"
#include "uhid_device.h"
#include "usb_gadget.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using test::padded;
constexpr auto kWait = 5s;

// id, then bytes.
Bytes withId(uint8_t id, const Bytes& bytes) {
    Bytes report(bytes.size() + 1);
    report[0] = id;
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
    return report;
}

class KernelReports : public ::testing::Test {
protected:
    void SetUp() override {
        TAVIM_REQUIRE_KERNEL_DEVICES();
        ASSERT_TRUE(device.ok()) << device.error();
        setConnectionType(TAVIM_CONNECTION_USB);
        setAddress(("USB://" + device.node()).c_str());
        openDevice();
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        events.clear();
    }
    void TearDown() override {
        closeDevice();
        setAddress("");
    }

    UhidDevice device{{.uniq = uniqueSerial("R")}};
    test::HostEvents events;
};

TEST_F(KernelReports, SendsGoOutAsFeatureReportFiveOfTheFeatureLength) {
    EXPECT_EQ(sendDataString("010203"), TAVIM_SEND_OK);
    Bytes full(64);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(sendDataBytes(full.data(), 64), TAVIM_SEND_OK);
    const Bytes tooLong(65, 0x11);
    EXPECT_EQ(sendDataBytes(tooLong.data(), 65), TAVIM_SEND_FAILED);
    EXPECT_EQ(sendDataBytes(nullptr, 0), TAVIM_SEND_OK);
    ASSERT_TRUE(device.waitForFeatureSets(3, kWait));
    const std::vector<Bytes> expected = {padded({0x05, 0x01, 0x02, 0x03}), withId(0x05, full), padded({0x05})};
    EXPECT_EQ(device.featureSets(), expected);
}

TEST_F(KernelReports, BlockSeriesIsSplitToTheReportAndJoinsOnTheDevice) {
    // A request far longer than one report, split into blocks whose slices
    // fill a 64-byte report exactly.
    int count = 0;
    const Bytes original = test::sendRequestAsBlockSeries(count);
    ASSERT_GT(count, 0);
    ASSERT_TRUE(device.waitForFeatureSets(static_cast<std::size_t>(count), kWait));
    const std::vector<Bytes> reports = device.featureSets();
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(count));
    test::expectBlockSeriesJoins(reports, original);
}

TEST_F(KernelReports, DeviceThatRefusesAFeatureReportFailsTheSend) {
    const uint8_t byte = 0x42;
    for (int err : {EIO, EPIPE}) {
        SCOPED_TRACE(err);
        device.answerFeatureSets(err);
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_FAILED);
        device.answerFeatureSets(0);
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
    }
    // The handle interface says the same, as its own code.
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(("USB://" + device.node()).c_str(), nullptr, nullptr, &handle), 0) << tavim_last_error();
    device.answerFeatureSets(EIO);
    EXPECT_EQ(tavim_send(handle, &byte, 1), TAVIM_E_SEND);
    device.answerFeatureSets(0);
    EXPECT_EQ(tavim_send(handle, &byte, 1), 0);
    tavim_close(handle);
}

TEST_F(KernelReports, InputReportsArriveWholeAndInOrder) {
    // hidraw keeps at most 64 reports per open node and drops the rest while
    // nobody reads, so the device sends in bursts below that.
    constexpr int kBursts = 4, kBurst = 40;
    std::vector<Bytes> sent;
    for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
            Bytes report(65);
            report[0] = 0x02;
            for (std::size_t k = 1; k < report.size(); ++k) report[k] = static_cast<uint8_t>(b * kBurst + i + k);
            ASSERT_TRUE(device.sendInput(report));
            sent.push_back(Bytes(report.begin() + 1, report.end()));
        }
        ASSERT_TRUE(events.waitForDataBytes(sent.size(), kWait)) << events.dataBytes().size();
    }
    EXPECT_EQ(events.dataBytes(), sent);
}

TEST_F(KernelReports, ShortInputReportIsDroppedByTheKernelAndTheNextComesThrough) {
    // hid-core refuses a report shorter than its descriptor declares ("Event
    // data for report 2 was too short"); the simulated device pads it. The
    // read goes on with the next report.
    ASSERT_TRUE(device.sendInput({0x02, 0xAA, 0xBB}));
    ASSERT_TRUE(device.sendInput(padded({0x02, 0xCC})));
    ASSERT_TRUE(events.waitForDataBytes(1, kWait));
    EXPECT_FALSE(events.waitForDataBytes(2, 200ms));
    EXPECT_EQ(events.dataBytes(), std::vector<Bytes>{padded({0xCC}, 64)});
}

TEST_F(KernelReports, InputReportLongerThanDeclaredIsCutAndNamed) {
    // hidraw hands the whole 101 bytes over; the host gets the declared 64
    // after the report number, and the debug output says what was dropped.
    test::DebugOutputCapture debug;
    Bytes report(101);
    report[0] = 0x02;
    for (std::size_t k = 1; k < report.size(); ++k) report[k] = static_cast<uint8_t>(k);
    ASSERT_TRUE(device.sendInput(report));
    ASSERT_TRUE(events.waitForDataBytes(1, kWait));
    EXPECT_EQ(events.dataBytes()[0], Bytes(report.begin() + 1, report.begin() + 65));
    EXPECT_NE(debug.take().find("input report of 101 bytes is longer than the 65"), std::string::npos);
}

TEST_F(KernelReports, MessagesAndBlockSeriesFromTheDevice) {
    // A whole response in one report, then a long one as a block series with
    // its slices out of order: two messages, each parsed.
    const Bytes response = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x05, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0x12, 0x34};
    ASSERT_TRUE(device.sendInput(padded(withId(0x01, response))));

    Bytes longResponse = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x05, 0xC3, 0x01, 0x00, 0xC4, 0x50};
    for (int i = 0; i < 0x50; ++i) longResponse.push_back(static_cast<uint8_t>(i));
    const Bytes part1(longResponse.begin(), longResponse.begin() + 40);
    const Bytes part2(longResponse.begin() + 40, longResponse.begin() + 80);
    const Bytes part3(longResponse.begin() + 80, longResponse.end());
    for (const Bytes& r : {test::headReport(static_cast<uint32_t>(longResponse.size())), test::blockReport(1, 2, part2),
                           test::blockReport(1, 3, part3), test::blockReport(1, 1, part1)}) {
        ASSERT_TRUE(device.sendInput(r));
    }
    ASSERT_TRUE(events.waitForRecords(2, kWait));
    const auto bytes = events.dataBytes();
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], padded(response, 64));
    EXPECT_EQ(bytes[1], longResponse);
    const auto records = events.records();
    EXPECT_EQ(records[0].record->headerC1, 7);
    EXPECT_EQ(records[1].record->dataLength, 0x50);
}

}  // namespace
}  // namespace tavim::kernel

namespace tavim::kernel {
namespace {

// Holds the reader inside its first inline delivery while the device sends a
// burst, so the whole burst waits in hidraw's buffer before the reader reads
// on; every report then comes through once, in order.
struct HeldInline {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<Bytes> got;

    static void onData(tavim_device*, const uint8_t* bytes, int length, void* user) {
        auto* self = static_cast<HeldInline*>(user);
        std::unique_lock lock(self->mutex);
        self->got.emplace_back(bytes, bytes + length);
        self->changed.notify_all();
        // A time limit, so a fault shows as a failure rather than a hang.
        self->changed.wait_for(lock, 10s, [&] { return self->release; });
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return got.size() >= n; });
    }
};

TEST(KernelReportBurst, ABurstThatWaitsForTheReaderComesThroughInOrder) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UhidDevice device({.uniq = uniqueSerial("B")});
    ASSERT_TRUE(device.ok()) << device.error();
    HeldInline held;
    tavim_events events{};
    events.data = &HeldInline::onData;
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_INLINE;
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open_ex(("USB://" + device.node()).c_str(), &options, &events, &held, &handle), 0)
        << tavim_last_error();

    // hidraw keeps at most 64 reports per open node: the first is taken,
    // the burst of 60 behind it waits.
    std::vector<Bytes> sent;
    for (int i = 0; i < 61; ++i) {
        Bytes report(65);
        report[0] = 0x02;
        for (std::size_t k = 1; k < report.size(); ++k) report[k] = static_cast<uint8_t>(i * 3 + k);
        ASSERT_TRUE(device.sendInput(report));
        sent.push_back(Bytes(report.begin() + 1, report.end()));
        if (i == 0) {
            ASSERT_TRUE(held.waitFor(1));  // the reader is inside the first delivery
        }
    }
    {
        std::lock_guard lock(held.mutex);
        held.release = true;
        held.changed.notify_all();
    }
    EXPECT_TRUE(held.waitFor(sent.size()));
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(handle, &stats), 0);
    EXPECT_EQ(tavim_close(handle), 0);
    EXPECT_EQ(held.got, sent);
    EXPECT_EQ(stats.messages_in, sent.size());
    EXPECT_EQ(stats.bytes_in, sent.size() * 64);
}

// A real USB device that stalls the control transfer of a feature report
// (usb_f_hid does by default): the kernel's EPIPE is a failed send.
TEST(KernelGadgetReports, StalledFeatureReportFailsTheSend) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UsbGadget gadget("tavim-stall", {.serial = uniqueSerial("G")});
    ASSERT_TRUE(gadget.ok()) << gadget.error();
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(("USB://" + gadget.node()).c_str(), nullptr, nullptr, &handle), 0) << tavim_last_error();
    const uint8_t byte = 0x42;
    EXPECT_EQ(tavim_send(handle, &byte, 1), TAVIM_E_SEND);
    // Input still comes in after the stall.
    ASSERT_TRUE(gadget.sendInput(padded({0x02, 0x99})));
    uint8_t buffer[128];
    int length = 0;
    ASSERT_EQ(tavim_receive(handle, 5000, buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(Bytes(buffer, buffer + length), padded({0x99}, 64));
    EXPECT_EQ(tavim_close(handle), 0);
}

}  // namespace
}  // namespace tavim::kernel

// Reports of TAVIM.dll through Wine's HID stack to real devices in the guest
// kernel, checked on the device side: sends as feature report 5 byte for
// byte, block series joined on the device, a refused feature report, input
// reports whole and in order, block series from the device joined, and the
// device pulled while a read is pending.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "device_side_client.h"
#include "support/host_events.h"
#include "transport/usb/feature_series.h"
#include "transport/usb/usb_reports.h"
#include "windows_kernel_support.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
using test::padded;
constexpr auto kWait = 10s;

Bytes withId(uint8_t id, const Bytes& bytes) {
    Bytes report(1, id);
    report.insert(report.end(), bytes.begin(), bytes.end());
    return report;
}

class WindowsKernelReports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(side.connected()) << "no device side (TAVIM_DEVICE_SIDE_PORT)";
        ASSERT_TRUE(side.ok("mark r") && side.ok("refuse r 0")) << side.error;
        const std::optional<Listed> listed = listedDevice("r");
        ASSERT_TRUE(listed.has_value()) << serialOf("r") << " is not listed";
        device = *listed;
        setConnectionType(TAVIM_CONNECTION_USB);
        setAddress(device.address.c_str());
        openDevice();
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait)) << ::testing::PrintToString(events.states());
        events.clear();
    }
    void TearDown() override {
        closeDevice();
        setAddress("");
    }

    std::vector<Bytes> sets(std::size_t n) {
        std::vector<Bytes> got;
        EXPECT_TRUE(side.featureSets("r", n, got)) << side.error;
        return got;
    }
    bool input(const Bytes& report) { return side.ok("input r " + hexOf(report)); }

    DeviceSide side;
    Listed device;
    test::HostEvents events;
};

TEST_F(WindowsKernelReports, SendsGoOutAsFeatureReportFiveOfTheFeatureLength) {
    EXPECT_EQ(sendDataString("010203"), TAVIM_SEND_OK);
    Bytes full(64);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(sendDataBytes(full.data(), 64), TAVIM_SEND_OK);
    const Bytes tooLong(65, 0x11);
    EXPECT_EQ(sendDataBytes(tooLong.data(), 65), TAVIM_SEND_FAILED);
    EXPECT_EQ(sendDataBytes(nullptr, 0), TAVIM_SEND_OK);
    const std::vector<Bytes> expected = {padded({0x05, 0x01, 0x02, 0x03}), withId(0x05, full), padded({0x05})};
    EXPECT_EQ(sets(3), expected);
}

TEST_F(WindowsKernelReports, BlockSeriesIsSplitToTheReportAndJoinsOnTheDevice) {
    int count = 0;
    const Bytes original = test::sendRequestAsBlockSeries(count);
    ASSERT_GT(count, 0);
    const std::vector<Bytes> reports = sets(static_cast<std::size_t>(count));
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(count));
    test::expectBlockSeriesJoins(reports, original);
}

TEST_F(WindowsKernelReports, DeviceThatRefusesAFeatureReportFailsTheSend) {
    const uint8_t byte = 0x42;
    std::size_t taken = 0;
    for (int err : {EIO, EPIPE}) {
        SCOPED_TRACE(err);
        ASSERT_TRUE(side.ok("refuse r " + std::to_string(err)));
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_FAILED);
        ASSERT_TRUE(side.ok("refuse r 0"));
        EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
        taken += 2;  // the device saw the refused one too
    }
    EXPECT_EQ(sets(taken).size(), taken);
    // The handle interface says the same, as its own code. The connection has
    // the device to itself, so it closes first.
    closeDevice();
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(device.address.c_str(), nullptr, nullptr, &handle), 0) << tavim_last_error();
    ASSERT_TRUE(side.ok("refuse r " + std::to_string(EIO)));
    EXPECT_EQ(tavim_send(handle, &byte, 1), TAVIM_E_SEND);
    ASSERT_TRUE(side.ok("refuse r 0"));
    EXPECT_EQ(tavim_send(handle, &byte, 1), 0);
    tavim_close(handle);
}

TEST_F(WindowsKernelReports, InputReportsArriveWholeAndInOrder) {
    // Windows keeps 32 input reports per open handle by default (Wine
    // likewise) and drops the oldest while nobody reads, so the device sends
    // in bursts below that.
    constexpr int kBursts = 4, kBurst = 20;
    std::vector<Bytes> sent;
    for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
            Bytes report(65);
            report[0] = 0x02;
            for (std::size_t k = 1; k < report.size(); ++k) report[k] = static_cast<uint8_t>(b * kBurst + i + k);
            ASSERT_TRUE(input(report)) << side.error;
            sent.push_back(Bytes(report.begin() + 1, report.end()));
        }
        ASSERT_TRUE(events.waitForDataBytes(sent.size(), kWait)) << events.dataBytes().size();
    }
    EXPECT_EQ(events.dataBytes(), sent);
}

TEST_F(WindowsKernelReports, MessagesAndBlockSeriesFromTheDevice) {
    const Bytes response = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x05, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0x12, 0x34};
    ASSERT_TRUE(input(padded(withId(0x01, response))));

    Bytes longResponse = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x05, 0xC3, 0x01, 0x00, 0xC4, 0x50};
    for (int i = 0; i < 0x50; ++i) longResponse.push_back(static_cast<uint8_t>(i));
    const Bytes part1(longResponse.begin(), longResponse.begin() + 40);
    const Bytes part2(longResponse.begin() + 40, longResponse.begin() + 80);
    const Bytes part3(longResponse.begin() + 80, longResponse.end());
    for (const Bytes& r : {test::headReport(static_cast<uint32_t>(longResponse.size())), test::blockReport(1, 2, part2),
                           test::blockReport(1, 3, part3), test::blockReport(1, 1, part1)}) {
        ASSERT_TRUE(input(r));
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

// A device pulled while the read waits for its next report: the host sees
// the lost link once, at once, and its close returns. Both kinds of device:
// a uhid device (destroyed) and a USB gadget (its plug pulled).
TEST(WindowsKernelPull, PullingTheDeviceDuringAPendingReadGivesOneLostLinkAndCloseReturns) {
    for (const std::string& id : {std::string("pu"), std::string("pg")}) {
        SCOPED_TRACE(id);
        DeviceSide side;
        ASSERT_TRUE(side.connected());
        const std::optional<Listed> listed = listedDevice(id);
        ASSERT_TRUE(listed.has_value()) << serialOf(id) << " is not listed";
        const Listed device = *listed;

        test::HostEvents events;
        setConnectionType(TAVIM_CONNECTION_USB);
        setAddress(device.address.c_str());
        openDevice();
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        // One report through, so the reader has gone back to a pending read.
        ASSERT_TRUE(side.ok("input " + id + " " + hexOf(padded({0x02, 0x5A}))));
        ASSERT_TRUE(events.waitForDataBytes(1, kWait));
        events.clear();

        const auto pulled = std::chrono::steady_clock::now();
        ASSERT_TRUE(side.ok("pull " + id)) << side.error;
        EXPECT_TRUE(events.waitForStateCount(1, 1s - (std::chrono::steady_clock::now() - pulled)))
            << "no lost link within 1 s of the pull";
        EXPECT_FALSE(events.waitForStateCount(2, 500ms));
        EXPECT_EQ(events.states(), std::vector<int>{0});
        EXPECT_FALSE(isDeviceConnected());

        auto closing = std::async(std::launch::async, [] { closeDevice(); });
        if (closing.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "closeDevice did not return within 5 s of the lost link";
            std::fflush(stdout);
            std::_Exit(3);  // the hung close would hang the program's end too
        }
        setAddress("");
    }
}

// The handle interface in queue mode on its own device: input reports taken
// whole and in order with tavim_receive, then the pull ends the queue with
// TAVIM_E_CLOSED within 1 s, sends fail the same way and close returns.
TEST(WindowsKernelHandle, QueueModeTakesInputInOrderAndEndsClosedWhenPulled) {
    DeviceSide side;
    ASSERT_TRUE(side.connected());
    const std::optional<Listed> listed = listedDevice("hu");
    ASSERT_TRUE(listed.has_value()) << serialOf("hu") << " is not listed";
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(listed->address.c_str(), nullptr, nullptr, &handle), 0) << tavim_last_error();

    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
        Bytes report(65);
        report[0] = 0x02;
        for (std::size_t k = 1; k < report.size(); ++k) report[k] = static_cast<uint8_t>(3 * i + k);
        ASSERT_TRUE(side.ok("input hu " + hexOf(report))) << side.error;
        sent.push_back(Bytes(report.begin() + 1, report.end()));
    }
    std::vector<Bytes> received;
    uint8_t buffer[256];
    for (std::size_t i = 0; i < sent.size(); ++i) {
        int length = 0;
        const int got = tavim_receive(handle, 10000, buffer, sizeof buffer, &length);
        ASSERT_EQ(got, 0) << "delivery " << i << ": " << tavim_error_name(got);
        received.emplace_back(buffer, buffer + length);
    }
    EXPECT_EQ(received, sent);

    const auto pulled = std::chrono::steady_clock::now();
    ASSERT_TRUE(side.ok("pull hu")) << side.error;
    int length = 0;
    EXPECT_EQ(tavim_receive(handle, 1000, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
    EXPECT_LT(std::chrono::steady_clock::now() - pulled, 1s + 100ms);
    const uint8_t byte = 0x01;
    EXPECT_EQ(tavim_send(handle, &byte, 1), TAVIM_E_CLOSED);
    auto closing = std::async(std::launch::async, [handle] { return tavim_close(handle); });
    if (closing.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "tavim_close did not return within 5 s of the lost link";
        std::fflush(stdout);
        std::_Exit(3);
    }
    EXPECT_EQ(closing.get(), 0);
}

}  // namespace
}  // namespace tavim::kernel

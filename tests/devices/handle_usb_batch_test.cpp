// Batches from a USB device through the handle interface: a burst of input
// reports that waits for the reader at once (single-report messages and
// block series among them, more than one drain takes) reaches the host once
// each, in arrival order, in callback, queue and inline mode, counted and
// captured once each; a device pulled right behind a burst delivers the burst, then
// reports the lost link.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_cases.h"
#include "handle_recorder.h"
#include "support/pcapng_reader.h"
#include "support/simulated_hid.h"
#include "transport/usb/usb_reports.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Every 10th message is long and comes as a block series; the others fit one report.
bool isLong(uint32_t n) { return n % 10 == 9; }
std::size_t payloadOf(uint32_t n) { return isLong(n) ? 150 + n % 200 : 4; }

// The reports of a long message: its head block, then slices of at most 49
// bytes (a 65-byte report's room).
void appendSeries(std::vector<Bytes>& reports, const Bytes& message) {
    reports.push_back(headReport(static_cast<uint32_t>(message.size())));
    uint16_t number = 1;
    for (std::size_t at = 0; at < message.size(); at += 49, ++number) {
        const auto from = message.begin() + static_cast<std::ptrdiff_t>(at);
        reports.push_back(blockReport(1, number, Bytes(from, from + static_cast<std::ptrdiff_t>(
                                                                  std::min<std::size_t>(49, message.size() - at)))));
    }
}

struct Burst {
    std::vector<Bytes> reports;
    std::vector<Bytes> expected;  // each delivery: a single report after its ID byte, or the joined series
    uint64_t bytes = 0;
};

Burst burstOf(uint32_t count) {
    Burst burst;
    for (uint32_t n = 0; n < count; ++n) {
        const Bytes message = numberedOfSize(n, payloadOf(n));
        if (isLong(n)) {
            appendSeries(burst.reports, message);
            burst.expected.push_back(message);
        } else {
            Bytes report = {0x01};
            report.insert(report.end(), message.begin(), message.end());
            report = padded(report);
            burst.expected.emplace_back(report.begin() + 1, report.end());
            burst.reports.push_back(std::move(report));
        }
        burst.bytes += burst.expected.back().size();
    }
    return burst;
}

void expectSame(const std::vector<Bytes>& got, const std::vector<Bytes>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t n = 0; n < got.size(); ++n) ASSERT_EQ(got[n], expected[n]) << "delivery " << n;
}

// Opens the simulated device in mode, lets its reader wait in its read, then
// sends the burst at once (and pulls the device right behind it when unplug):
// the host must take each message once, in order.
void openSendAndTake(SimulatedHidDevice& device, DeliveryMode mode, HandleRecorder& recorder, OpenDevice& handle,
                     const Burst& burst, bool unplug = false) {
    handle = openInMode("USB://", mode, recorder);
    ASSERT_TRUE(handle) << tavim_last_error();
    ASSERT_TRUE(device.waitUntilInputTaken());  // the reader waits in its read
    device.sendInputs(burst.reports);
    if (unplug) device.unplugWhenTaken();
    std::vector<Bytes> got;
    takeEach(handle.get(), mode, recorder, burst.expected.size(), payloadOf, [] { return std::string(); }, &got);
    if (::testing::Test::HasFatalFailure()) return;
    expectSame(got, burst.expected);
}

struct BurstCase {
    const char* name;
    uint32_t count;
};
const BurstCase kCases[] = {
    {"One", 1},
    {"AFew", 9},
    {"MoreThanOneDrainTakes", 3000},
};

using ModeCase = ModeCase<BurstCase>;
class UsbHandleBatches : public ::testing::TestWithParam<ModeCase> {};

TEST_P(UsbHandleBatches, EachMessageOnceInArrivalOrder) {
    const BurstCase& c = GetParam().c;
    const DeliveryMode mode = GetParam().mode;
    const Burst burst = burstOf(c.count);
    SimulatedHidService hid;
    auto device = hid.add({.path = "/dev/hidraw0"});
    HandleRecorder recorder;
    OpenDevice handle;
    openSendAndTake(*device, mode, recorder, handle, burst);
    if (HasFatalFailure()) return;
    if (mode == DeliveryMode::queue) {
        uint8_t one[128];
        int length = 0;
        EXPECT_EQ(tavim_receive(handle.get(), 50, one, sizeof one, &length), TAVIM_E_TIMEOUT);
    }
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(handle.get(), &stats), TAVIM_OK);
    EXPECT_EQ(stats.messages_in, burst.expected.size());
    EXPECT_EQ(stats.bytes_in, burst.bytes);
}

TEST_P(UsbHandleBatches, RemovalBehindABurstDeliversItThenReportsTheLoss) {
    const DeliveryMode mode = GetParam().mode;
    const Burst burst = burstOf(GetParam().c.count);
    SimulatedHidService hid;
    auto device = hid.add({.path = "/dev/hidraw0"});
    HandleRecorder recorder;
    OpenDevice handle;
    openSendAndTake(*device, mode, recorder, handle, burst, true);
    if (HasFatalFailure()) return;
    if (mode == DeliveryMode::queue) {
        uint8_t one[128];
        int length = 0;
        EXPECT_EQ(tavim_receive(handle.get(), 5000, one, sizeof one, &length), TAVIM_E_CLOSED);
    } else {
        ASSERT_TRUE(recorder.waitForLost());
        EXPECT_EQ(recorder.order(), std::string(burst.expected.size(), 'd') + "l");
    }
    EXPECT_NE(std::string(tavim_device_error(handle.get())).find("removed"), std::string::npos)
        << tavim_device_error(handle.get());
}

// A capture records each message of a burst once, inbound, in arrival order,
// as it was delivered.
TEST(UsbHandleBatchCapture, ABurstIsRecordedOnceEachInOrder) {
    namespace fs = std::filesystem;
    const Burst burst = burstOf(700);
    const fs::path file =
        fs::temp_directory_path() /
        ("tavim-usb-batch-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".pcapng");
    SimulatedHidService hid;
    auto device = hid.add({.path = "/dev/hidraw0"});
    ASSERT_EQ(tavim_capture_start(file.string().c_str()), TAVIM_OK) << tavim_last_error();
    HandleRecorder recorder;
    OpenDevice handle;
    openSendAndTake(*device, DeliveryMode::queue, recorder, handle, burst);
    handle.reset();
    ASSERT_EQ(tavim_capture_stop(), TAVIM_OK);
    if (HasFatalFailure()) return;

    const PcapngReader capture(file.string());
    ASSERT_TRUE(capture.ok()) << capture.error();
    std::vector<Bytes> recorded;
    for (const auto& packet : capture.packets()) {
        EXPECT_EQ(packet.flags, 1u) << "inbound";
        recorded.push_back(packet.bytes);
    }
    expectSame(recorded, burst.expected);
    std::error_code ignored;
    fs::remove(file, ignored);
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbHandleBatches, ::testing::ValuesIn(inEveryMode(kCases)), modeCaseName<BurstCase>);

}  // namespace
}  // namespace tavim::test

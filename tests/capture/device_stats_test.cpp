// The device counters (tavim_stats) and the debug lines that name the device,
// against known streams: noise before a message, an idle-cut message, a bad
// CRC frame, line noise before a start byte.
#include <gtest/gtest.h>

#include <tavim/devices.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_output_capture.h"
#include "support/loopback_peer.h"
#include "transport/serial/pty_device.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The EXPECT records a failed call without ending the test, so the caller carries on with whatever
// s then holds.
tavim_device_stats statsOf(tavim_device* device) {
    tavim_device_stats s{};
    EXPECT_EQ(tavim_stats(device, &s), 0);
    return s;
}

// Waits (up to 5 s) until done(stats) holds.
template <class Done>
bool waitForStats(tavim_device* device, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Each round takes a fresh snapshot and tests it before looking at the clock, so done runs at
    // least once, and a false result means it did not hold in the last snapshot.
    while (!done(statsOf(device))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(DeviceStats, TcpNoiseIdleCutAndTraffic) {
    LoopbackListener peer;
    DebugOutputCapture debug;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(peer.address().c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    PeerLink link = peer.accept();
    ASSERT_TRUE(link.valid());

    ASSERT_EQ(tavim_send_hex(device, "C00101C10101C20101"), 0);
    ASSERT_EQ(link.receive(9).size(), 9u);
    // Three bytes of noise, two whole messages; they wait in the queue.
    const Bytes message = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x01, 0xC4, 0x01, 0x2A};
    // No message here starts with 01, 02 or 03, so these bytes have to be skipped to reach the
    // first C0. The stream is 3 + 12 + 12 = 27 bytes.
    Bytes stream = {0x01, 0x02, 0x03};
    stream.insert(stream.end(), message.begin(), message.end());
    stream.insert(stream.end(), message.begin(), message.end());
    ASSERT_TRUE(link.send(stream));
    // Nothing in this test calls tavim_receive, so both messages stay queued and the peak can
    // reach 2. Waiting here also keeps the unfinished message sent next apart from the two whole
    // ones.
    ASSERT_TRUE(waitForStats(device, [](const tavim_device_stats& s) { return s.queue_peak == 2; }));
    // Then an unfinished one: cut after 500 ms of quiet.
    ASSERT_TRUE(link.send(Bytes{0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC4, 0x05, 0xAA}));
    ASSERT_TRUE(waitForStats(device, [](const tavim_device_stats& s) { return s.dropped_messages == 1; }));

    // dropped_messages is the last counter to change, so one snapshot taken after that wait can be
    // checked as a whole.
    const tavim_device_stats s = statsOf(device);
    EXPECT_EQ(s.messages_out, 1u);
    EXPECT_EQ(s.bytes_out, 9u);
    EXPECT_EQ(s.messages_in, 2u);
    // Bytes in are those of whole messages, 2 * 12 = 24. The 3 noise bytes are counted in
    // dropped_bytes, and the 9 bytes of the cut message appear in neither sum, just as one dropped
    // message.
    EXPECT_EQ(s.bytes_in, 2 * message.size());
    EXPECT_EQ(s.dropped_bytes, 3u);
    EXPECT_EQ(s.dropped_messages, 1u);
    EXPECT_EQ(s.crc_errors, 0u);
    EXPECT_EQ(s.queue_peak, 2u);
    EXPECT_EQ(s.reconnects, 0u);
    tavim_close(device);

    const std::string lines = debug.take();
    const std::string name = "tavim: " + peer.address() + ": ";
    // Each line is searched for on its own, so other debug lines may stand between them and their
    // order is not checked.
    for (const std::string& line : {name + "out 9 B C00101C10101C20101\n", name + "dropped 3 B before a C0\n",
                                    name + "in 12 B C00102C10101C20101C4012A\n",
                                    name + "dropped a message: unfinished when the stream went idle or ended (9 B)\n"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\nin:\n" << lines;
    }
}

TEST(DeviceStats, SerialBadCrcAndLineNoise) {
    struct Case {
        const char* what;
        std::string settings;
        std::string line;  // what the device sends: a bad frame (or noise), then a good one
        uint64_t droppedBytes, crcErrors;
        std::string debugLine;
    };
    // The first line is two frames of 9 B, eight hex digits and a newline: 01AB with CRC 0000 is
    // refused, 01AB with CRC 2f40 accepted. In the second, xyz gives the 3 dropped bytes. Its
    // literal is split after \x02 because a hex escape takes in every hex digit that follows, here
    // 01AB.
    const Case cases[] = {
        {"bad CRC", ",CRCMODE=1", "01AB0000\n01AB2f40\n", 0, 1, "bad CRC in a frame of 9 B"},
        {"noise before a start byte", ",STARTINGBYTE=0x02,ENDINGBYTE=0x03", "xyz\x02" "01AB\x03", 3, 0,
         "dropped 3 B of line noise"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyDevice pty;
        DebugOutputCapture debug;
        const std::string address = "Serial://PORT=" + pty.path() + c.settings;
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
        pty.send(c.line);
        uint8_t got[64];
        int length = 0;
        ASSERT_EQ(tavim_receive(device, 5000, got, sizeof got, &length), 0);
        // The faulty part comes first in the stream, so receiving 01 AB shows it was passed over
        // and the counters can be read without polling.
        EXPECT_EQ(Bytes(got, got + length), (Bytes{0x01, 0xAB}));
        const tavim_device_stats s = statsOf(device);
        EXPECT_EQ(s.messages_in, 1u);
        // Counts the decoded message, 01 AB, not the hex digits, CRC or framing bytes on the line.
        EXPECT_EQ(s.bytes_in, 2u);
        EXPECT_EQ(s.dropped_bytes, c.droppedBytes);
        EXPECT_EQ(s.crc_errors, c.crcErrors);
        EXPECT_EQ(s.dropped_messages, 0u);
        tavim_close(device);
        const std::string lines = debug.take();
        EXPECT_NE(lines.find("tavim: " + address + ": " + c.debugLine + "\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("tavim: " + address + ": in 2 B 01AB\n"), std::string::npos) << lines;
    }
}

TEST(DeviceStats, RefusesNullArguments) {
    tavim_device_stats s{};
    // The place for the result is valid, so the error can come from the null device alone.
    EXPECT_EQ(tavim_stats(nullptr, &s), TAVIM_E_ARGUMENT);
}

}  // namespace
}  // namespace tavim::test

// The serial transport as a host uses it: setAddress and openDevice on a
// pseudo-terminal that the test plays as the device, callbacks through the C
// interface of libTAVIM.so.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "port_lock_holder.h"
#include "pty_device.h"
#include "support/host_events.h"
#include "support/late_callbacks.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::HostEvents;
using tavim::test::PtyDevice;

// A device open on a fresh pseudo-terminal with the given address settings.
class SerialHost : public testing::Test {
protected:
    // settings is appended to the address as it stands, so it is either empty or starts with a
    // comma. True means that states 1 and 3 were reported within 5 s and the library calls itself
    // connected.
    bool openWith(const std::string& settings) {
        setConnectionType(2);
        setAddress(("Serial://PORT=" + pty.path() + settings).c_str());
        openDevice();
        return events.waitForStates({1, 3}, 5s) && isDeviceConnected();
    }
    // Runs before the members are destroyed, so the device is closed while the terminal and the
    // event record still exist.
    void TearDown() override {
        closeDevice();
        setAddress("");
    }

    PtyDevice pty;
    HostEvents events;
};

TEST_F(SerialHost, SendsFramesOfTheAddressedForm) {
    struct Case {
        const char* settings;
        std::string line;
    };
    const Case cases[] = {{"", "01AB\n"},
                          {",CRCMODE=1", "01AB2f40\n"},
                          {",STARTINGBYTE=0x02,ENDINGBYTE=0x03", "\x02" "01AB\x03"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Drops the states of the round before, so that openWith waits for those of this open.
        events.clear();
        ASSERT_TRUE(openWith(c.settings));
        // The text is read as hex and built anew from the bytes 01 AB. That is why lower case goes
        // in, upper case comes out, and sendDataBytes gives the same line.
        EXPECT_EQ(sendDataString("01ab"), 0);
        EXPECT_EQ(pty.receive(c.line.size()), c.line);
        const uint8_t bytes[] = {0x01, 0xAB};
        EXPECT_EQ(sendDataBytes(bytes, 2), 0);
        EXPECT_EQ(pty.receive(c.line.size()), c.line);
        closeDevice();
        // With no open device the send is refused with 5, and the quiet line after it shows that
        // neither this call nor the two before wrote anything extra.
        EXPECT_EQ(sendDataBytes(bytes, 2), 5);
        EXPECT_TRUE(pty.quietFor(20));
    }
}

struct ReceiveCase {
    const char* name;
    const char* settings;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;  // data strings, in order
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class SerialHostReceive : public SerialHost, public testing::WithParamInterface<ReceiveCase> {};

TEST_P(SerialHostReceive, DeliversFramesToTheHost) {
    const ReceiveCase& c = GetParam();
    ASSERT_TRUE(openWith(c.settings));
    for (const std::string& chunk : c.chunks) pty.send(chunk);
    // A marker frame sent last proves nothing else was delivered before it.
    std::string settings = c.settings;
    // The cases spell the end byte both as 0x03 and 0X03. In upper case one search finds either.
    for (char& ch : settings) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const bool crc = settings.find("CRCMODE=1") != std::string::npos;
    const bool startEnd = settings.find("ENDINGBYTE=0X03") != std::string::npos;
    // With CRC on, the marker needs a valid checksum of its own, or it would be dropped like the
    // bad frames it follows.
    std::string marker = crc ? "EE4c80" : "EE";  // crc16({0xEE}) = 0x4C80
    marker = startEnd ? "\x02" + marker + "\x03" : marker + "\n";
    pty.send(marker);
    auto expected = c.expected;
    expected.push_back("EE");
    // A case that expects nothing still waits for one string. For wrong_crc that is EE alone,
    // which shows that the failed frame reached no callback.
    ASSERT_TRUE(events.waitForDataStrings(expected.size(), 5s)) << testing::PrintToString(events.dataStrings());
    EXPECT_EQ(events.dataStrings(), expected);
    ASSERT_TRUE(events.waitForDataBytes(expected.size(), 5s));
    // Two hex characters make one byte, so "01AB" must arrive as 2 bytes. The added marker keeps
    // expected from being empty here.
    EXPECT_EQ(events.dataBytes().front().size(), expected.front().size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, SerialHostReceive,
    testing::Values(
        ReceiveCase{"defaults", "", {"01AB\n"}, {"01AB"}},
        ReceiveCase{"lower_case_digits", "", {"01ab\n"}, {"01AB"}},
        ReceiveCase{"two_frames_in_one_chunk", "", {"01\n02AB\n"}, {"01", "02AB"}},
        ReceiveCase{"frame_split_across_chunks", "", {"01", "AB\n"}, {"01AB"}},
        ReceiveCase{"empty_and_one_character_frames", "", {"\n", "1\n", "02\n"}, {"02"}},
        ReceiveCase{"crc", ",CRCMODE=1", {"01AB2f40\n", "01AB2F40\n"}, {"01AB", "01AB"}},
        ReceiveCase{"wrong_crc", ",CRCMODE=1", {"01AB2f41\n"}, {}},
        ReceiveCase{"wrong_crc_then_good_frame_in_one_chunk", ",CRCMODE=1", {"01AB0000\n01AB2f40\n"}, {"01AB"}},
        ReceiveCase{"start_and_end_bytes_with_noise", ",STARTINGBYTE=0x02,ENDINGBYTE=0x03",
                    {"noise\x02" "01AB\x03"}, {"01AB"}},
        ReceiveCase{"start_end_and_crc", ",STARTINGBYTE=0X02,ENDINGBYTE=0X03,CRCMODE=1",
                    {"\x02" "01AB2f40\x03"}, {"01AB"}}));

TEST_F(SerialHost, ResponseMessagesArriveAsRecords) {
    ASSERT_TRUE(openWith(""));
    // A response: C0 02, C1 01, C2 10, C3 00, payload AA BB.
    pty.send("C00102C10101C20110C30100C402AABB\n");
    // The record's headerC2 comes from the element C2 01 10 in the line: tag, length 1, value
    // 0x10.
    ASSERT_TRUE(events.waitForRecords(1, 5s));
    const auto records = events.records();
    EXPECT_EQ(records[0].kind, HostEvents::Kind::Response);
    EXPECT_EQ(records[0].record->headerC2, 0x10);
}

TEST_F(SerialHost, CloseFromInsideTheDataCallbackCompletes) {
    // A close that waited for the running data callback to end would wait for itself here and
    // never return.
    events.onDataString([](const char*) { closeDevice(); });
    ASSERT_TRUE(openWith(""));
    pty.send("01\n02\n");
    ASSERT_TRUE(events.waitForStates({1, 3, 4, 0}, 5s)) << testing::PrintToString(events.states());
    EXPECT_FALSE(isDeviceConnected());
    // Both frames were written at once, but 02 must not be delivered after the close made while 01
    // was being handled.
    EXPECT_EQ(events.dataStrings(), std::vector<std::string>{"01"});
    // The port was given back: it opens again.
    events.onDataString(nullptr);
    events.clear();
    ASSERT_TRUE(openWith(""));
    pty.send("03\n");
    ASSERT_TRUE(events.waitForDataStrings(1, 5s));
    EXPECT_EQ(events.dataStrings().front(), "03");
}

TEST_F(SerialHost, PortHeldByAnotherProcessReportsDisconnected) {
    {
        // The inner block ends the holder's life, and with it the lock, before the last open of
        // the test, which must succeed.
        const tavim::test::PortLockHolder other(pty.path());
        ASSERT_TRUE(other.locked()) << other.result();
        setConnectionType(2);
        setAddress(("Serial://PORT=" + pty.path()).c_str());
        openDevice();
        // A failed open goes from 1 straight to 0, without the 3 of a connection or the 4 of a
        // close.
        EXPECT_TRUE(events.waitForStates({1, 0}, 5s)) << testing::PrintToString(events.states());
        EXPECT_FALSE(isDeviceConnected());
    }
    events.clear();
    EXPECT_TRUE(openWith(""));
}

TEST_F(SerialHost, RefusedAddressReportsDisconnected) {
    setAddress("Serial://PORT=COM1,PARITY=X");
    openDevice();
    EXPECT_TRUE(events.waitForStates({1, 0}, 5s)) << testing::PrintToString(events.states());
    EXPECT_FALSE(isDeviceConnected());
}

}  // namespace

namespace {

TEST_F(SerialHost, NoCallbackRunsAfterCloseReturnsWhileFramesStream) {
    tavim::test::LateCallbacks late(events);
    // Repeated because the close meets the stream at a different moment in each round.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        events.clear();
        late.reopened();
        ASSERT_TRUE(openWith(""));
        std::atomic<bool> stop{false};
        std::thread streamer([&] {
            std::atomic<std::size_t> written{0};
            // The limit of 100 brings the thread back to look at stop even when nobody reads the
            // line after the close. A failed write ends the loop as well.
            while (!stop && pty.sendWithin("C00102C10101C20110C30100C402AABB\n", 100, written)) {
            }
        });
        // EXPECT and not ASSERT from the thread's start to its join: returning early would destroy
        // a joinable std::thread, which terminates the program.
        EXPECT_TRUE(events.waitForDataBytes(5, 5s));
        closeDevice();
        late.closeReturned();
        // The streamer keeps writing during this wait, so a delivery that got past the close would
        // have data to show itself with.
        EXPECT_FALSE(late.anyWithin(20ms));
        stop = true;
        streamer.join();
    }
    EXPECT_EQ(late.count(), 0);
}

TEST_F(SerialHost, FramesWrittenBeforeTheOpenAreDeliveredAfterIt) {
    // The bytes wait in the terminal until the port is opened, so the open must not flush pending
    // input.
    pty.send("01AB\nC00102C10101C20110C30100C402AABB\n");
    ASSERT_TRUE(openWith(""));
    ASSERT_TRUE(events.waitForRecords(1, 5s));
    // A frame that yields a record is also delivered as a data string, so both lines are in this
    // list.
    EXPECT_EQ(events.dataStrings(), (std::vector<std::string>{"01AB", "C00102C10101C20110C30100C402AABB"}));
    // The host hears of the connection before any of its data.
    const std::vector<HostEvents::Event> seen = events.events();
    ASSERT_GE(seen.size(), 3u);
    // Event 0 is state 1 and event 1 is state 3. Data may come only from event 2 on.
    EXPECT_EQ(seen[1].kind, HostEvents::Kind::State);
    EXPECT_EQ(seen[2].kind, HostEvents::Kind::DataString);
}

// TAVIM.h's serial port reports no loss: a line that hangs up leaves the
// device connected, its port tried again, and the close as usual. (The
// handle interface reports it lost: tests/devices/handle_loss_test.cpp.)
TEST_F(SerialHost, ALineThatHangsUpIsNoLossHere) {
    ASSERT_TRUE(openWith(""));
    pty.closeMaster();
    // Longer than the reader's wait and many of its retries.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(isDeviceConnected());
    // Still only the two states of the open: the hang-up itself reports neither 4 nor 0.
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
    closeDevice();
    EXPECT_TRUE(events.waitForStates({1, 3, 4, 0}, 5s));
}

TEST_F(SerialHost, CloseEndsAWriteBlockedOnALineNobodyReads) {
    ASSERT_TRUE(openWith(""));
    // Two million characters on a line whose other end never reads.
    const std::vector<uint8_t> payload(1u << 20, 0x5A);
    // The send blocks until it finishes or is broken off, so it needs a thread of its own while
    // this one closes.
    auto sending = std::async(std::launch::async,
                              [&] { return sendDataBytes(payload.data(), static_cast<int>(payload.size())); });
    ASSERT_FALSE(pty.quietFor(5000));  // under way, and it cannot finish
    const auto started = std::chrono::steady_clock::now();
    closeDevice();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // well before the write's 5 s limit
    ASSERT_EQ(sending.wait_for(2s), std::future_status::ready);
    // A send cut short by the close returns 128, unlike the 5 given when no device is open at all.
    EXPECT_EQ(sending.get(), 128);
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 4, 0}));
}

}  // namespace

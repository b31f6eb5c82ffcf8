// The serial transport as a host uses it: setAddress and openDevice on a
// pseudo-terminal that the test plays as the device, callbacks through the C
// interface of libTAVIM.so.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "port_lock_holder.h"
#include "pty_device.h"
#include "support/host_events.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::HostEvents;
using tavim::test::PtyDevice;

// A device open on a fresh pseudo-terminal with the given address settings.
class SerialHost : public testing::Test {
protected:
    bool openWith(const std::string& settings) {
        setConnectionType(2);
        setAddress(("Serial://PORT=" + pty.path() + settings).c_str());
        openDevice();
        return events.waitForStates({1, 3}, 5s) && isDeviceConnected();
    }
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
        events.clear();
        ASSERT_TRUE(openWith(c.settings));
        EXPECT_EQ(sendDataString("01ab"), 0);
        EXPECT_EQ(pty.receive(c.line.size()), c.line);
        const uint8_t bytes[] = {0x01, 0xAB};
        EXPECT_EQ(sendDataBytes(bytes, 2), 0);
        EXPECT_EQ(pty.receive(c.line.size()), c.line);
        closeDevice();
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
    for (char& ch : settings) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const bool crc = settings.find("CRCMODE=1") != std::string::npos;
    const bool startEnd = settings.find("ENDINGBYTE=0X03") != std::string::npos;
    std::string marker = crc ? "EE4c80" : "EE";  // crc16({0xEE}) = 0x4C80
    marker = startEnd ? "\x02" + marker + "\x03" : marker + "\n";
    pty.send(marker);
    auto expected = c.expected;
    expected.push_back("EE");
    ASSERT_TRUE(events.waitForDataStrings(expected.size(), 5s)) << testing::PrintToString(events.dataStrings());
    EXPECT_EQ(events.dataStrings(), expected);
    ASSERT_TRUE(events.waitForDataBytes(expected.size(), 5s));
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
    ASSERT_TRUE(events.waitForRecords(1, 5s));
    const auto records = events.records();
    EXPECT_EQ(records[0].kind, HostEvents::Kind::Response);
    EXPECT_EQ(records[0].record->headerC2, 0x10);
}

TEST_F(SerialHost, CloseFromInsideTheDataCallbackCompletes) {
    events.onDataString([](const char*) { closeDevice(); });
    ASSERT_TRUE(openWith(""));
    pty.send("01\n02\n");
    ASSERT_TRUE(events.waitForStates({1, 3, 4, 0}, 5s)) << testing::PrintToString(events.states());
    EXPECT_FALSE(isDeviceConnected());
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
        const tavim::test::PortLockHolder other(pty.path());
        ASSERT_TRUE(other.locked()) << other.result();
        setConnectionType(2);
        setAddress(("Serial://PORT=" + pty.path()).c_str());
        openDevice();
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

// The serial transport through a real COM port of Wine, mapped to a
// pseudo-terminal whose other end (com_port_peer.py) echoes every byte and
// keeps a transcript of what the library wrote. Through TAVIM.dll as a host
// drives it.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/host_events.h"

extern "C" int c_host_com_echo(const char* port);
extern "C" int c_host_com_missing(void);

namespace {

using namespace std::chrono_literals;
using tavim::test::HostEvents;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string transcript() {
    std::ifstream file(environment("TAVIM_COM_TRANSCRIPT"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ComPort : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(port.empty()) << "run through com_port_peer.py"; }
    void TearDown() override {
        closeDevice();
        setAddress("");
    }
    bool openWith(const std::string& settings) {
        events.clear();
        setConnectionType(2);
        setAddress(("Serial://PORT=" + port + settings).c_str());
        openDevice();
        return events.waitForStates({1, 3}, 5s) && isDeviceConnected();
    }

    const std::string port = environment("TAVIM_COM_PORT");
    HostEvents events;
};

TEST_F(ComPort, FramesGoOutInTheAddressedFormAndComeBackDecoded) {
    struct Case {
        const char* settings;
        std::string line;
    };
    const Case cases[] = {{"", "01AB\n"},
                          {",CRCMODE=1", "01AB2f40\n"},
                          {",BAUDRATE=115200,STARTINGBYTE=0x02,ENDINGBYTE=0x03", "\x02" "01AB\x03"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(openWith(c.settings));
        const std::size_t before = transcript().size();
        const uint8_t bytes[] = {0x01, 0xAB};
        ASSERT_EQ(sendDataBytes(bytes, 2), 0);
        ASSERT_TRUE(events.waitForDataBytes(1, 5s));
        EXPECT_EQ(events.dataBytes()[0], (std::vector<uint8_t>{0x01, 0xAB}));
        EXPECT_EQ(events.dataStrings()[0], "01AB");
        EXPECT_EQ(transcript().substr(before), c.line);

        closeDevice();
        EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 4, 0}));
        EXPECT_EQ(sendDataBytes(bytes, 2), 5);
    }
}

TEST_F(ComPort, FramesSentInARowComeBackInOrder) {
    ASSERT_TRUE(openWith(",CRCMODE=1"));
    // The echoes may reach the reader in one chunk; the framer cuts at each
    // end byte and checks each frame on its own.
    ASSERT_EQ(sendDataString("0102"), 0);
    ASSERT_EQ(sendDataString("0304"), 0);
    ASSERT_EQ(sendDataString("0506"), 0);
    ASSERT_TRUE(events.waitForDataBytes(3, 5s));
    EXPECT_EQ(events.dataStrings(), (std::vector<std::string>{"0102", "0304", "0506"}));
}

TEST_F(ComPort, ClosingFromInsideTheDataCallbackCompletesAndThePortOpensAgain) {
    events.onDataBytes([](const uint8_t*, int) { closeDevice(); });
    ASSERT_TRUE(openWith(""));
    const uint8_t bytes[] = {0x42};
    ASSERT_EQ(sendDataBytes(bytes, 1), 0);
    ASSERT_TRUE(events.waitFor([] { return !isDeviceConnected(); }, 5s));
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 4, 0}));

    events.onDataBytes(nullptr);
    ASSERT_TRUE(openWith(""));
    ASSERT_EQ(sendDataBytes(bytes, 1), 0);
    ASSERT_TRUE(events.waitForDataBytes(1, 5s));
    EXPECT_EQ(events.dataStrings()[0], "42");
}

TEST_F(ComPort, APortThatDoesNotExistIsNotOpened) {
    setConnectionType(2);
    setAddress("Serial://PORT=COM250");
    openDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));
}

// The handle interface from a C host over the same port.
TEST_F(ComPort, ACHostOnTheHandleInterfaceTalksThroughThePort) {
    EXPECT_EQ(c_host_com_echo(port.c_str()), 0) << tavim_last_error();
    EXPECT_EQ(c_host_com_missing(), 0) << tavim_last_error();
}

// Wine lists no COM port, a mapped one included: the listing runs, files
// nothing and so calls no callback.
TEST_F(ComPort, TheListingUnderWineFindsNoPort) {
    requestDeviceList(2);
    EXPECT_TRUE(events.deviceLists().empty());
}

// The handle listing walks the same ports. Should a Wine version list the
// mapped port, it shows its names and no adapter (a pseudo-terminal sits on
// no USB device): every text is set, none is garbage.
TEST_F(ComPort, TheHandleListingUnderWine) {
    tavim_device_info* list = nullptr;
    int count = -1;
    ASSERT_EQ(tavim_list(TAVIM_CONNECTION_SERIAL, &list, &count), TAVIM_OK);
    EXPECT_EQ(count == 0, list == nullptr);
    for (int i = 0; i < count; ++i) {
        const tavim_device_info& e = list[i];
        SCOPED_TRACE(e.address);
        EXPECT_EQ(e.type, TAVIM_CONNECTION_SERIAL);
        EXPECT_EQ(std::strncmp(e.address, "Serial://PORT=COM", 17), 0);
        EXPECT_EQ(std::string(e.path), "\\\\.\\" + std::string(e.address + 14));
        EXPECT_STREQ(e.serial_number, "");
        EXPECT_STREQ(e.manufacturer, "");
        EXPECT_STREQ(e.product, "");
        EXPECT_EQ(e.vendor_id, 0);
        EXPECT_EQ(e.product_id, 0);
    }
    tavim_free_list(list);
}

}  // namespace

// The serial transport through a real COM port of Wine, mapped to a
// pseudo-terminal whose other end (com_port_peer.py) echoes every byte and
// keeps a transcript of what the library wrote. Through TAVIM.dll as a host
// drives it.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// The device goes away (the peer closes its pseudo-terminal on the frame
// DEAD, then maps the port to a fresh one): a handle reports the loss once,
// after what came before, with its reason; sends then say closed.
TEST_F(ComPort, AHandleReportsALineThatHangsUpAsLostWithItsReason) {
    struct Lost {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> data;
        int lost = 0;
        std::string reason;
    };
    const tavim_events lossEvents = {
        [](tavim_device*, const uint8_t* bytes, int length, void* user) {
            auto& r = *static_cast<Lost*>(user);
            std::lock_guard<std::mutex> hold(r.lock);
            r.data.emplace_back(bytes, bytes + length);
            r.changed.notify_all();
        },
        nullptr,
        [](tavim_device* device, int, void* user) {
            auto& r = *static_cast<Lost*>(user);
            std::lock_guard<std::mutex> hold(r.lock);
            ++r.lost;
            r.reason = tavim_device_error(device);
            r.changed.notify_all();
        },
        nullptr};
    const std::string address = "Serial://PORT=" + port;
    for (const bool queueMode : {false, true}) {
        SCOPED_TRACE(queueMode ? "queue" : "callbacks");
        Lost r;
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open(address.c_str(), queueMode ? nullptr : &lossEvents, &r, &device), TAVIM_OK)
            << tavim_last_error();
        ASSERT_EQ(tavim_send_hex(device, "0102"), TAVIM_OK) << tavim_last_error();
        uint8_t buffer[64];
        int length = 0;
        if (queueMode) {
            // The echo comes first, then the loss.
            ASSERT_EQ(tavim_receive(device, 5000, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
            EXPECT_EQ(std::string(buffer, buffer + length), "\x01\x02");
        } else {
            std::unique_lock<std::mutex> hold(r.lock);
            ASSERT_TRUE(r.changed.wait_for(hold, 5s, [&] { return r.data.size() == 1; }));
        }
        EXPECT_STREQ(tavim_device_error(device), "");
        const auto gone = std::chrono::steady_clock::now();
        ASSERT_EQ(tavim_send_hex(device, "DEAD"), TAVIM_OK) << tavim_last_error();
        if (queueMode) {
            EXPECT_EQ(tavim_receive(device, -1, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
            EXPECT_EQ(std::string(tavim_last_error()), std::string(tavim_device_error(device)));
        } else {
            std::unique_lock<std::mutex> hold(r.lock);
            ASSERT_TRUE(r.changed.wait_for(hold, 5s, [&] { return r.lost > 0; }));
            EXPECT_EQ(r.reason, std::string(tavim_device_error(device)));
            EXPECT_EQ(r.data.size(), 1u);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
        const std::string reason = tavim_device_error(device);
        EXPECT_EQ(reason.rfind(address + ": the device was removed", 0), 0u) << reason;
        EXPECT_EQ(tavim_send_hex(device, "0304"), TAVIM_E_CLOSED);
        EXPECT_EQ(std::string(tavim_last_error()), reason);
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
        std::lock_guard<std::mutex> hold(r.lock);
        EXPECT_LE(r.lost, 1);
    }
    // The port opens again on the device that took its place.
    ASSERT_TRUE(openWith(""));
    ASSERT_EQ(sendDataString("0506"), 0);
    ASSERT_TRUE(events.waitForDataBytes(1, 5s));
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

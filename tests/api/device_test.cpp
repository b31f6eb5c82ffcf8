// Opening, closing, sending and the address rules, through libTAVIM.so with a
// connection module loaded from BVTARNIS.INI.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "support/records.h"

namespace tavim::test {
namespace {

TEST_F(DeviceTest, OpenAndCloseReportTheirStatesOnceAndReleaseTheConnection) {
    EXPECT_FALSE(isDeviceConnected());
    setAddress("MOCK://device");
    openDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
    EXPECT_TRUE(isDeviceConnected());

    openDevice();  // a second open keeps the first connection
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
    EXPECT_EQ(mock.stats().opens, 1);

    closeDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 4, 0}));
    EXPECT_FALSE(isDeviceConnected());
    EXPECT_EQ(mock.stats().closes, 1);
    EXPECT_EQ(mock.stats().destroys, 1);

    closeDevice();  // nothing open: nothing reported
    EXPECT_EQ(events.states().size(), 4u);
    for (const auto& event : events.events()) EXPECT_EQ(event.thread, std::this_thread::get_id());
}

TEST_F(DeviceTest, AnAddressNobodyAcceptsReportsConnectingThenDisconnected) {
    setAddress("NOPE://device");
    openDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(isDeviceConnected());
    EXPECT_EQ(mock.lastAddress(), "NOPE://device");
}

// A USB device path is opened only when it names a HID device: these open as
// files, and the platform's HID service refuses each of them.
TEST_F(DeviceTest, AUsbPathThatIsNotAHidDeviceReportsConnectingThenDisconnected) {
    const std::filesystem::path file = dir.path() / "not-a-device.txt";
    std::ofstream(file) << "plain text";
#if defined(_WIN32)
    const std::string addresses[] = {"USB://\\\\?\\" + file.string(), "USB://\\\\.\\NUL"};
#else
    const std::string addresses[] = {"USB://" + file.string(), "USB:///dev/null"};
#endif
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        events.clear();
        setAddress(address.c_str());
        openDevice();
        EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));
        EXPECT_FALSE(isDeviceConnected());
    }
}

TEST_F(DeviceTest, AnExceptionInsideOpenEndsDisconnectedWithTheConnectionReleased) {
    void* throwing = openLibrary(modulePath(moduleFile("throwing_module")));
    ASSERT_NE(throwing, nullptr);
    auto closes = reinterpret_cast<int (*)()>(librarySymbol(throwing, "ThrowingCloses"));
    auto destroys = reinterpret_cast<int (*)()>(librarySymbol(throwing, "ThrowingDestroys"));

    const int closesBefore = closes();
    const int destroysBefore = destroys();
    setAddress("THROW://open");  // the module's OpenConnection throws
    openDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));

    events.clear();
    setAddress("THROW://later");  // the connection exists, then setDataCallback throws
    openDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(isDeviceConnected());
    EXPECT_EQ(closes(), closesBefore + 1);
    EXPECT_EQ(destroys(), destroysBefore + 1);
    EXPECT_EQ(sendDataBytes(reinterpret_cast<const uint8_t*>("x"), 1), TAVIM_SEND_NO_DEVICE);
    closeLibrary(throwing);
}

TEST_F(DeviceTest, SendResultCodes) {
    const uint8_t byte = 0x42;
    auto message = RecordPtr(CreateTAVIMRequestMessage(1, 0x10, TAVIM_TAG_PAYLOAD, &byte, 1));
    TAVIMMessageRecord noBytes = *message;
    noBytes.messageBytes = nullptr;
    TAVIMMessageRecord noLength = *message;
    noLength.messageLength = 0;

    auto unusable = [&] {
        EXPECT_EQ(sendTAVIMMessage(nullptr), TAVIM_SEND_ERROR);
        EXPECT_EQ(sendTAVIMMessage(&noBytes), TAVIM_SEND_ERROR);
        EXPECT_EQ(sendTAVIMMessage(&noLength), TAVIM_SEND_ERROR);
    };

    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_NO_DEVICE);
    EXPECT_EQ(sendDataString("01"), TAVIM_SEND_NO_DEVICE);
    EXPECT_EQ(sendTAVIMMessage(message.get()), TAVIM_SEND_NO_DEVICE);
    unusable();

    openMock();
    unusable();
    EXPECT_EQ(sendTAVIMMessage(message.get()), TAVIM_SEND_OK);
    EXPECT_EQ(mock.lastSent(), messageBytesOf(*message));
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
    EXPECT_EQ(mock.lastSent(), std::vector<uint8_t>{0x42});
    EXPECT_EQ(sendDataBytes(nullptr, 1), TAVIM_SEND_ERROR);
    EXPECT_EQ(sendDataBytes(&byte, -1), TAVIM_SEND_ERROR);

    mock.setSendResult(1);  // the connection refuses: 128, and it stays open
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_FAILED);
    EXPECT_EQ(sendDataString("01"), TAVIM_SEND_FAILED);
    EXPECT_EQ(sendTAVIMMessage(message.get()), TAVIM_SEND_FAILED);
    EXPECT_TRUE(isDeviceConnected());
    EXPECT_TRUE(events.states().empty());
}

TEST_F(DeviceTest, SendDataStringConvertsPairsWithoutRejectingAnything) {
    openMock();
    const struct {
        std::string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0102FF", {0x01, 0x02, 0xFF}},
        {"abc", {0xAB}},  // a lone last digit is ignored
        {"", {}},
        {"0G", {0xFF}},
        {"G0", {0xF0}},
        {"GG", {0xEF}},
        {"12 34", {0x12, 0xF3}},  // a blank is a character like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sendDataString(c.text.c_str()), TAVIM_SEND_OK) << c.text;
        EXPECT_EQ(mock.lastSent(), c.bytes) << c.text;
    }

    EXPECT_EQ(sendDataString(std::string(16384, 'A').c_str()), TAVIM_SEND_OK);
    EXPECT_EQ(mock.lastSent(), std::vector<uint8_t>(8192, 0xAA));
    EXPECT_EQ(sendDataString(std::string(16385, '1').c_str()), TAVIM_SEND_OK);  // 8192 pairs and a lone digit
    EXPECT_EQ(mock.lastSent(), std::vector<uint8_t>(8192, 0x11));

    // More than the 8192-byte buffer holds: refused, and nothing goes out.
    const int sendsBefore = mock.stats().sends;
    EXPECT_EQ(sendDataString(std::string(16386, 'B').c_str()), TAVIM_SEND_ERROR);
    EXPECT_EQ(mock.stats().sends, sendsBefore);
    EXPECT_EQ(sendDataString(nullptr), TAVIM_SEND_ERROR);
}

TEST_F(DeviceTest, SetAddressWithTheTcpTypeStoresTheUpperCaseIpForm) {
    const struct {
        int type;
        const char* given;
        const char* stored;
    } cases[] = {
        // 999 makes it no IPv4 address: the TCP/IP opener declines it without
        // a connect, so the mock module is asked and nothing leaves the host.
        {TAVIM_CONNECTION_TCPIP, "999.0.0.5:26", "IP://999.0.0.5:26"},
        {TAVIM_CONNECTION_TCPIP, "ip://host", "IP://HOST"},
        {TAVIM_CONNECTION_TCPIP, "IP:/x", "IP://IP:/X"},
        {TAVIM_CONNECTION_USB, "nope://Mixed Case", "nope://Mixed Case"},
        {TAVIM_CONNECTION_SERIAL, "nope://Serial", "nope://Serial"},
        {7, "nope://seven", "nope://seven"},
    };
    for (const auto& c : cases) {
        setConnectionType(c.type);
        setAddress(c.given);
        setDeviceID("ignored");
        openDevice();  // the mock module declines, but records what it was offered
        EXPECT_EQ(mock.lastAddress(), c.stored) << c.given;
        EXPECT_FALSE(isDeviceConnected());
    }
}

TEST_F(DeviceTest, DeviceListsOfOtherTypesDoNothing) {
    requestDeviceList(1);
    requestDeviceList(-1);
    EXPECT_TRUE(events.deviceLists().empty());
    // Whatever the machine has attached: the listings return, on this thread.
    requestDeviceList(0);
    requestDeviceList(2);
    for (const auto& event : events.events()) EXPECT_EQ(event.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavim::test

// Addresses on handles are read strictly (an unknown key, a number with
// anything after its digits, a part that is not read: TAVIM_E_ARGUMENT with a
// text naming it), while the flat interface reads the same addresses leniently
// and opens the device. Real peers: loopback TCP listeners and
// pseudo-terminals.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <string>
#include <vector>

#include "support/loopback_peer.h"
#if !defined(_WIN32)
#include "transport/serial/pty_device.h"
#endif

namespace {

using tavim::test::LoopbackListener;

struct StrictCase {
    const char* name;
    // PTY stands for the pseudo-terminal's path, PORT for a listening
    // loopback port, WRAPPED for that port plus 65536 (the lenient reading
    // connects by the low 16 bits).
    std::string address;
    std::vector<std::string> named;  // what the handle's text names
    bool flatOpens = true;           // false: the lenient value is one the port refuses
};

void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

std::string filled(std::string text, const std::string& pty, int port) {
    const auto put = [&text](const std::string& key, const std::string& value) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    };
    put("WRAPPED", std::to_string(port + 65536));
    put("PTY", pty);
    put(":PORT", ":" + std::to_string(port));
    return text;
}

// The device both interfaces are pointed at: a listener, and a pty on POSIX.
struct Devices {
    LoopbackListener listener;
#if !defined(_WIN32)
    tavim::test::PtyDevice pty;
    std::string ptyPath() const { return pty.path(); }
#else
    // No pseudo-terminals: the handle's refusal comes before any port opens,
    // so a port that is not there shows it as well.
    std::string ptyPath() const { return "COM250"; }
#endif
    bool serial(const std::string& address) const { return address.find("PTY") != std::string::npos; }
};

class StrictAddresses : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictAddresses, HandlesRefuseWhatTheFlatInterfaceOpens) {
    Devices devices;
    ASSERT_TRUE(devices.listener.valid());
    const std::string address = filled(GetParam().address, devices.ptyPath(), devices.listener.port());

    tavim_device* device = nullptr;
    EXPECT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_E_ARGUMENT) << address;
    EXPECT_EQ(device, nullptr);
    const std::string why = tavim_last_error();
    EXPECT_EQ(why.rfind(address + ": ", 0), 0u) << why;
    for (const std::string& part : GetParam().named) EXPECT_NE(why.find(part), std::string::npos) << why;
    if (device != nullptr) tavim_close(device);

#if defined(_WIN32)
    if (devices.serial(GetParam().address)) GTEST_SKIP() << "no port for the flat open: pseudo-terminals are POSIX";
#endif
    // The flat interface keeps its lenient reading: the same text opens
    // (or reaches the port, which refuses the value as read).
    setConnectionType(0);
    setAddress(address.c_str());
    openDevice();
    EXPECT_EQ(isDeviceConnected(), GetParam().flatOpens) << address;
    closeDevice();
    setAddress("");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictAddresses,
    ::testing::Values(
        StrictCase{"MistypedKey", "Serial://PORT=PTY,BAUDRTE=115200", {"unknown key BAUDRTE", "\"115200\""}},
        StrictCase{"UnknownKey", "Serial://PORT=PTY,FOO=1", {"unknown key FOO", "\"1\""}},
        StrictCase{"LowerCaseKeyAsWritten", "serial://port=PTY,foo=bar", {"unknown key foo", "\"bar\""}},
        StrictCase{"NotANumber", "Serial://PORT=PTY,BAUDRATE=abc", {"BAUDRATE", "\"abc\"", "not a decimal"}, false},
        StrictCase{"NumberWithATail", "Serial://PORT=PTY,BAUDRATE=115200x", {"BAUDRATE", "\"115200x\""}},
        StrictCase{"DataBitsWithATail", "Serial://PORT=PTY,DATABITS=8n1", {"DATABITS", "\"8n1\""}},
        StrictCase{"CrcModeNotANumber", "Serial://PORT=PTY,CRCMODE=on", {"CRCMODE", "\"on\""}},
        StrictCase{"FrameByteOfTwoBytes", "Serial://PORT=PTY,ENDINGBYTE=0X0D0A", {"ENDINGBYTE", "\"0X0D0A\""}},
        StrictCase{"StartByteWithATail", "Serial://PORT=PTY,STARTINGBYTE=0x02h", {"STARTINGBYTE", "\"0x02h\""}},
        StrictCase{"PieceWithoutValue", "Serial://PORT=PTY,BAUDRATE:9600", {"\"BAUDRATE:9600\"", "KEY=VALUE"}},
        StrictCase{"TcpPortBeyond16Bits", "IP://127.0.0.1:WRAPPED", {"port \"", "1 to 65535"}},
        StrictCase{"TcpTrailingPart", "IP://127.0.0.1:PORT/unused", {"\"/unused\"", "not read"}},
        StrictCase{"TcpTrailingOptions", "IP://127.0.0.1:PORT;timeout=5", {"\";timeout=5\"", "not read"}},
        StrictCase{"TcpOctalLookingPart", "IP://127.000.0.1:PORT", {"host part \"000\""}}),
    [](const auto& info) { return std::string(info.param.name); });

// What both read the same way still opens a handle (and COM-style ports,
// well-formed keys and numbers stay accepted).
TEST(StrictAddresses, WellFormedAddressesOpen) {
    Devices devices;
    ASSERT_TRUE(devices.listener.valid());
    std::vector<std::string> addresses = {"IP://127.0.0.1:PORT", "ip://127.0.0.1:PORT"};
#if !defined(_WIN32)
    addresses.push_back("Serial://PORT=PTY");
    addresses.push_back("serial://port = PTY , baudrate = 115200 ,DATABITS=8,PARITY=N,STOPBITS=1,"
                        "STARTINGBYTE=NONE,ENDINGBYTE=0x0a,CRCMODE=0,");
    addresses.push_back("PORT=PTY,STARTINGBYTE=0x2,ENDINGBYTE=0X03");
#endif
    for (const std::string& given : addresses) {
        const std::string address = filled(given, devices.ptyPath(), devices.listener.port());
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_OK) << address << ": "
                                                                                   << tavim_last_error();
        tavim_close(device);
    }
}

// A USB device index is digits only; leniently "1x" is device 1.
TEST(StrictAddresses, UsbIndexWithATailIsRefused) {
    tavim_device* device = nullptr;
    EXPECT_EQ(tavim_open("USB://1x", nullptr, nullptr, &device), TAVIM_E_ARGUMENT);
    EXPECT_EQ(std::string(tavim_last_error()), "USB://1x: device index \"1x\" is not a number");
    EXPECT_NE(tavim_open("USB://9", nullptr, nullptr, &device), TAVIM_E_ARGUMENT);  // no such device, not a form fault
}

}  // namespace

// Host names and IPv6 addresses in handle addresses: resolved and connected
// by the library (each address of a name tried in turn), a name that does not
// resolve is TAVIM_E_NOT_FOUND with the resolver's text, and the flat
// interface keeps its dotted-IPv4 grammar. Real loopback peers.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <string>
#include <vector>

#include "support/loopback_peer.h"

namespace {

using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

// Opens address, checks that the listener took the link and that bytes pass
// both ways on it.
void expectWorkingLink(const std::string& address, LoopbackListener& listener) {
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_OK) << address << ": "
                                                                               << tavim_last_error();
    EXPECT_EQ(std::string(tavim_address(device)), address);
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.valid()) << address;
    const std::vector<uint8_t> message = {0xC0, 0x01, 0x03, 0xC4, 0x01, 0x2A};
    ASSERT_TRUE(peer.send(message));
    uint8_t buffer[16];
    int length = 0;
    ASSERT_EQ(tavim_receive(device, 5000, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), message);
    ASSERT_EQ(tavim_send(device, message.data(), static_cast<int>(message.size())), TAVIM_OK) << tavim_last_error();
    EXPECT_TRUE(peer.waitForBytes());
    tavim_close(device);
}

TEST(HostNames, LocalhostResolvesAndConnects) {
    // localhost may resolve to ::1 first: the library then goes on to
    // 127.0.0.1, where this listener is.
    LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    expectWorkingLink("IP://localhost:" + std::to_string(listener.port()), listener);
}

TEST(HostNames, Ipv6LiteralConnects) {
    LoopbackListener listener{LoopbackListener::Ipv6{}};
    if (!listener.valid()) GTEST_SKIP() << "no IPv6 loopback on this machine (cannot listen on ::1)";
    expectWorkingLink("IP://[::1]:" + std::to_string(listener.port()), listener);
}

TEST(HostNames, NameThatDoesNotResolveIsNotFound) {
    // .invalid is reserved: no resolver ever answers for it.
    const std::string address = "IP://no-such-device.invalid:5000";
    tavim_device* device = reinterpret_cast<tavim_device*>(1);
    EXPECT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_E_NOT_FOUND);
    EXPECT_EQ(device, nullptr);
    const std::string why = tavim_last_error();
    EXPECT_EQ(why.rfind(address + ": cannot look up no-such-device.invalid: ", 0), 0u) << why;
    // The resolver's own text follows.
    EXPECT_GT(why.size(), (address + ": cannot look up no-such-device.invalid: ").size()) << why;
}

TEST(HostNames, RefusedLinksNameTheAddressTried) {
    // A port nothing listens on: every address of localhost refuses, and the
    // text says which address was tried last.
    const int port = tavim::test::unusedLoopbackPort();
    const std::string address = "IP://localhost:" + std::to_string(port);
    tavim_device* device = nullptr;
    EXPECT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_E_REFUSED);
    const std::string why = tavim_last_error();
    EXPECT_NE(why.find("localhost ("), std::string::npos) << why;
    EXPECT_NE(why.find(std::string(":").append(std::to_string(port)).append(")")), std::string::npos) << why;
}

TEST(HostNames, BadIpv6LiteralIsAnArgumentFault) {
    tavim_device* device = nullptr;
    EXPECT_EQ(tavim_open("IP://[::12345]:5000", nullptr, nullptr, &device), TAVIM_E_ARGUMENT);
    EXPECT_NE(std::string(tavim_last_error()).find("no IPv6 address"), std::string::npos) << tavim_last_error();
}

// The flat interface reads dotted IPv4 only, as its stored addresses do.
TEST(HostNames, FlatInterfaceKeepsDottedIpv4) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    setConnectionType(0);
    setAddress(("IP://localhost:" + std::to_string(listener.port())).c_str());
    openDevice();
    EXPECT_FALSE(isDeviceConnected());
    closeDevice();
    EXPECT_FALSE(listener.waitPending(std::chrono::milliseconds(0)));
    setAddress("");
}

}  // namespace

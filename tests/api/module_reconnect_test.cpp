// A connection module under a handle opened with TAVIM_OPEN_RECONNECT: while
// the module cannot reach the device it declines each try, the handle stays
// down and tavim_device_error says the module declined; once the module
// opens again the handle carries on. Through libTAVIM.so with the mock
// module loaded from BVTARNIS.INI.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devices/handle_recorder.h"
#include "module_fixture.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes messageWith(uint8_t n) { return {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x01, n}; }

template <class Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ModuleReconnect, AModuleThatCannotReopenDeclinesAndTheHandleSaysSo) {
    ModuleDirectory dir;
    MockModule mock;
    const std::string module = modulePath(moduleFile("mock_module"));
    dir.writeConnections(module);
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_RECONNECT;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex("MOCK://device", &options, &events, &recorder, &device), TAVIM_OK) << tavim_last_error();
    ASSERT_TRUE(mock.pushBytes(messageWith(1)));
    ASSERT_TRUE(recorder.waitForData(1));

    mock.setDeclineAll(true);
    ASSERT_TRUE(mock.loseLink());
    ASSERT_TRUE(recorder.waitForLost());
    // Tries go on, and each is declined.
    ASSERT_TRUE(waitUntil([&] { return mock.stats().declines >= 2; })) << mock.stats().declines;
    const std::string said = tavim_device_error(device);
    EXPECT_NE(said.find("MOCK://device: no transport or connection module accepts the address"), std::string::npos)
        << said;
    EXPECT_NE(said.find(module), std::string::npos) << "names the module asked: " << said;
    EXPECT_EQ(tavim_send(device, messageWith(9).data(), 12), TAVIM_E_CLOSED);
    EXPECT_TRUE(recorder.restoredThreads().empty());
    EXPECT_EQ(mock.stats().opens, 1);

    mock.setDeclineAll(false);
    ASSERT_TRUE(recorder.waitForRestored(1)) << tavim_device_error(device);
    EXPECT_EQ(mock.stats().opens, 2);
    EXPECT_EQ(mock.lastAddress(), "MOCK://device");
    ASSERT_TRUE(mock.pushBytes(messageWith(2)));
    ASSERT_TRUE(recorder.waitForData(2));
    EXPECT_EQ(recorder.data()[1], messageWith(2));
    EXPECT_EQ(recorder.order(), "dlrd");
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
    EXPECT_EQ(stats.reconnects, 1u) << "the declined tries are not counted";
    ASSERT_EQ(tavim_send(device, messageWith(3).data(), 12), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(mock.lastSent(), messageWith(3));
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
    recorder.closed();
    EXPECT_EQ(recorder.late(), 0);
}

}  // namespace
}  // namespace tavim::test

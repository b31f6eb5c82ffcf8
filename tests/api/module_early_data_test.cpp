// A connection module that delivers while the library's open still runs (its
// reader calls the data callback before setDataCallback returns): those bytes
// reach the host once, in order and before what the module delivers later,
// and only after the host was told the device is open. Both interfaces,
// through libTAVIM.so with the mock module loaded from BVTARNIS.INI.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "devices/handle_recorder.h"

namespace tavim::test {
namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<Bytes> kGreeting = {{0x01}, {0x02, 0x03}, {0x04}};
const Bytes kLater = {0x05, 0x06};

std::vector<Bytes> greetingThenLater() {
    std::vector<Bytes> all = kGreeting;
    all.push_back(kLater);
    return all;
}

void greetOnOpen(const MockModule& mock) {
    for (const Bytes& m : kGreeting) mock.setGreeting(m.data(), static_cast<int>(m.size()));
}

TEST_F(DeviceTest, BytesAModuleDeliversDuringTheOpenComeAfterTheOpenOnceAndFirst) {
    greetOnOpen(mock);
    events.clear();
    setAddress("MOCK://device");
    openDevice();
    ASSERT_TRUE(events.waitForDataBytes(kGreeting.size(), kWait));
    ASSERT_TRUE(mock.pushBytes(kLater));
    ASSERT_TRUE(events.waitForDataBytes(kGreeting.size() + 1, kWait));
    EXPECT_EQ(events.dataBytes(), greetingThenLater());
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
    // The open's state reports come before the first delivery.
    const auto seen = events.events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, HostEvents::Kind::State);
    EXPECT_EQ(seen[1].kind, HostEvents::Kind::State);
    EXPECT_EQ(mock.stats().setCallbacks, 1);
}

struct HandleCase {
    const char* name;
    int flags;
    bool queue;  // no callbacks: tavim_receive takes the deliveries
};

class ModuleEarlyData : public ::testing::TestWithParam<HandleCase> {};

TEST_P(ModuleEarlyData, AHandleGetsThemOnceAndFirst) {
    ModuleDirectory dir;
    MockModule mock;
    dir.writeConnections(modulePath(moduleFile("mock_module")));
    greetOnOpen(mock);
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = GetParam().flags;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex("MOCK://device", &options, GetParam().queue ? nullptr : &events, &recorder, &device),
              TAVIM_OK)
        << tavim_last_error();
    ASSERT_TRUE(mock.pushBytes(kLater));
    std::vector<Bytes> got;
    if (GetParam().queue) {
        for (std::size_t i = 0; i < kGreeting.size() + 1; ++i) {
            uint8_t buffer[64];
            int length = 0;
            ASSERT_EQ(tavim_receive(device, 5000, buffer, sizeof buffer, &length), TAVIM_OK) << i;
            got.emplace_back(buffer, buffer + length);
        }
        uint8_t buffer[64];
        int length = 0;
        EXPECT_EQ(tavim_receive(device, 0, buffer, sizeof buffer, &length), TAVIM_E_TIMEOUT) << "nothing twice";
    } else {
        ASSERT_TRUE(recorder.waitForData(kGreeting.size() + 1));
        got = recorder.data();
    }
    EXPECT_EQ(got, greetingThenLater());
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
    recorder.closed();
    EXPECT_EQ(recorder.late(), 0);
    if (!GetParam().queue) {
        EXPECT_EQ(recorder.data(), greetingThenLater()) << "nothing twice";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModuleEarlyData,
                         ::testing::Values(HandleCase{"DeliveryThread", 0, false},
                                           HandleCase{"Inline", TAVIM_OPEN_INLINE, false},
                                           HandleCase{"Queue", 0, true}),
                         [](const ::testing::TestParamInfo<HandleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavim::test

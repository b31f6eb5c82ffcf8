#pragma once
// DeviceTest: a host with the recorder registered, in a temporary current
// directory whose BVTARNIS.INI names the mock and the throwing module.

#include <gtest/gtest.h>

#include <chrono>

#include "module_fixture.h"
#include "support/host_events.h"

namespace tavim::test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 5s;

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.writeConnections(modulePath(moduleFile("mock_module")) + ";" + modulePath(moduleFile("throwing_module")));
        setConnectionType(TAVIM_CONNECTION_USB);
    }
    void TearDown() override {
        closeDevice();
        setAddress("");
        setConnectionType(TAVIM_CONNECTION_USB);
    }
    // Opens the mock device; what was recorded before and the two state
    // reports are forgotten.
    void openMock(const char* address = "MOCK://device") {
        events.clear();
        setAddress(address);
        openDevice();
        ASSERT_TRUE(events.waitForStates({1, 3}, kWait));
        events.clear();
    }

    // After a lost link the state 0 comes first and the connection is
    // released right after it, on the module's thread.
    bool waitReleased() {
        return events.waitFor([] { return !isDeviceConnected(); }, kWait);
    }

    ModuleDirectory dir;
    MockModule mock;
    HostEvents events;
};

}  // namespace tavim::test

// The connection factory's module rules: BVTARNIS.INI's modules in order, then
// the Bluetooth LE module, each loaded and unloaded as the rules say.
#include <dlfcn.h>

#include <chrono>
#include <string>

#include "module_fixture.h"
#include "support/host_events.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;

class FactoryTest : public ::testing::Test {
protected:
    void TearDown() override {
        closeDevice();
        setAddress("");
    }
    // Opens address and tells whether a connection came of it.
    bool opens(const char* address) {
        setAddress(address);
        openDevice();
        const bool connected = isDeviceConnected();
        closeDevice();
        return connected;
    }
    ModuleDirectory dir;
    HostEvents events;
};

TEST_F(FactoryTest, ADecliningModuleThenAnAcceptingOneBothStayLoaded) {
    const std::string declining = dir.copyModule("declining_module.so", "first.so");
    const std::string accepting = dir.copyModule("mock_module.so", "second.so");
    dir.writeConnections(declining + ";" + accepting);
    setAddress("MOCK://device");
    openDevice();
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
    EXPECT_TRUE(isLoaded(declining));
    EXPECT_TRUE(isLoaded(accepting));
    MockModule second(accepting);  // the copy's own counters
    closeDevice();
    EXPECT_EQ(second.stats().destroys, 1);
    EXPECT_TRUE(isLoaded(accepting));  // still loaded after close
}

TEST_F(FactoryTest, AModuleWithoutOpenConnectionIsUnloadedAndTheNextOneAsked) {
    const std::string noEntry = dir.copyModule("no_entry_module.so", "noentry.so");
    dir.writeConnections(noEntry + ";" + modulePath("mock_module.so"));
    EXPECT_TRUE(opens("MOCK://device"));
    EXPECT_FALSE(isLoaded(noEntry));
}

TEST_F(FactoryTest, TokensGoToTheLoaderAsTheyStand) {
    // " mods/mock.so" names a directory with a leading blank: only a loader
    // given the token untrimmed finds it. Empty tokens and a module that
    // cannot be loaded only move on.
    dir.copyModule("mock_module.so", " mods/mock.so");
    dir.writeConnections(";./missing.so;; mods/mock.so");
    EXPECT_TRUE(opens("MOCK://device"));
    dir.writeConnections(";./missing.so;mods/mock.so");
    EXPECT_FALSE(opens("MOCK://device"));
}

TEST_F(FactoryTest, TheEmptyAddressIsOfferedAsUsb) {
    MockModule mock;
    dir.writeConnections(modulePath("mock_module.so"));
    EXPECT_FALSE(opens(""));
    EXPECT_EQ(mock.lastAddress(), "USB://");
}

TEST_F(FactoryTest, TheConfigurationIsReadAtEveryOpen) {
    EXPECT_FALSE(opens("MOCK://device"));  // no BVTARNIS.INI yet
    dir.writeIni("[module]\n  connection = \"" + modulePath("mock_module.so") + "\"\n");
    EXPECT_TRUE(opens("MOCK://device"));
}

TEST_F(FactoryTest, TheBluetoothModuleInTheCurrentDirectoryIsAskedLast) {
    const std::string ble = dir.copyModule("mock_module.so", "TAVIMBLEx64.so");
    dir.writeConnections(modulePath("declining_module.so"));
    EXPECT_TRUE(opens("MOCK://ble"));
    EXPECT_TRUE(isLoaded(ble));
}

TEST_F(FactoryTest, ADecliningBluetoothModuleIsUnloaded) {
    // The declining module: the mock one holds symbols that pin it in memory.
    const std::string ble = dir.copyModule("declining_module.so", "TAVIMBLEx64.so");
    EXPECT_FALSE(opens("NOPE://ble"));
    EXPECT_FALSE(isLoaded(ble));
    EXPECT_EQ(events.states(), (std::vector<int>{1, 0}));
}

TEST_F(FactoryTest, WithoutTheLocalFileTheBluetoothModuleIsFoundByTheLoaderSearch) {
    // TAVIMBLE.so lies on this program's run path and accepts "BLE://" only.
    const std::string searched = std::string(TAVIM_TEST_MODULE_DIR) + "/search/TAVIMBLE.so";
    EXPECT_TRUE(opens("BLE://device"));
    EXPECT_TRUE(isLoaded(searched));
}

}  // namespace
}  // namespace tavim::test

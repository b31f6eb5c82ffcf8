// Connection modules as Windows DLLs, through TAVIM.dll as a host drives it:
// modules named in BVTARNIS.INI in the current directory, the object layout
// of Visual C++ (a module in C with a hand-made table) and of mingw g++, and
// the Bluetooth LE file names behind the version gate. The same source runs
// in two programs: one that Wine shows Windows 10, one that it shows
// Windows 7 (TAVIM_SHOWN_WINDOWS_7), where the Bluetooth LE step is skipped.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>
#include <windows.h>

#include <string>
#include <vector>

#include "api/module_fixture.h"
#include "modules/module_counters.h"
#include "support/host_events.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
// An upper limit for waits on a condition, not a delay; a wait ends as soon as its condition
// holds.
constexpr auto kWait = 10s;

#if defined(TAVIM_SHOWN_WINDOWS_7)
constexpr bool kBluetoothAllowed = false;
#else
constexpr bool kBluetoothAllowed = true;
#endif

// The tests run with another current directory, so built files are named by their full path from
// the program's own folder.
std::string besideProgram(const std::string& relative) { return programDirectory() + "\\" + relative; }

// TearDown runs before the members are destroyed, so the device is closed while events can still
// take its last reports and dir still exists.
class WindowsModules : public ::testing::Test {
protected:
    void TearDown() override {
        closeDevice();
        setAddress("");
    }
    // Copies a DLL built beside the program into the current directory.
    void copyIn(const std::string& built, const std::string& name) {
        // FALSE lets the copy replace a file of the same name. A failed ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_TRUE(CopyFileA(besideProgram(built).c_str(), (dir.path() / name).string().c_str(), FALSE)) << built;
    }
    // Clears earlier events first, so the result holds only the states of this attempt. In these
    // tests 1, 3 is an open that succeeded and 1, 0 one that did not.
    std::vector<int> openAddress(const char* address) {
        events.clear();
        setAddress(address);
        openDevice();
        return events.states();
    }

    ModuleDirectory dir;
    HostEvents events;
};

TEST_F(WindowsModules, TheVersionGateMatchesWhatWineShows) {
    OSVERSIONINFOW shown = {};
    // GetVersionExW reads this size to learn which structure it was given and fails if it is not
    // set.
    shown.dwOSVersionInfoSize = sizeof(shown);
    ASSERT_TRUE(GetVersionExW(&shown));
    // A program without a manifest is shown at most 6.2 even on Windows 10.
    if (kBluetoothAllowed) {
        // Major times 100 plus minor makes one comparable number: 6.2 gives 602 and 10.0 gives
        // 1000, and both pass. Windows 7 is 6.1, hence 601 in the other branch.
        EXPECT_GE(shown.dwMajorVersion * 100 + shown.dwMinorVersion, 602u);
    } else {
        EXPECT_EQ(shown.dwMajorVersion * 100 + shown.dwMinorVersion, 601u);
    }
}

struct ModuleCase {
    const char* built;
    const char* address;
};
// GoogleTest finds this by argument type and prints the file name for a failed case instead of the
// raw bytes of the struct.
void PrintTo(const ModuleCase& c, std::ostream* out) { *out << c.built; }

// WindowsModules is already a Test, so only the parameter interface is added. TestWithParam would
// bring in a second Test base.
class LayoutThroughDevice : public WindowsModules, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Either module is copied under the one name layout.dll, so the connection list and counters()
    // need not know which case runs.
    void SetUp() override {
        copyIn(GetParam().built, "layout.dll");
        // A bare name: the loader finds it in the current directory.
        dir.writeConnections("layout.dll");
    }
    // GetModuleHandleA takes no reference, so looking does not keep the module loaded. If the
    // module or its export is not there the counts stay zero, and a test that expects 1 fails
    // without a crash.
    ModuleCounters counters() {
        ModuleCounters c{};
        HMODULE module = GetModuleHandleA("layout.dll");
        if (module == nullptr) return c;
        auto read = reinterpret_cast<ReadModuleCounters>(
            reinterpret_cast<void*>(GetProcAddress(module, "ModuleCounters_read")));
        if (read != nullptr) read(&c);
        return c;
    }
};

TEST_P(LayoutThroughDevice, ExchangesDataClosesAndDeletesThroughSlotZero) {
    // 1, 3 shows that the module named in the list accepted the address, so what follows runs
    // through its object.
    ASSERT_EQ(openAddress(GetParam().address), (std::vector<int>{1, 3}));
    const uint8_t payload[] = {0x01, 0x02, 0x03};
    ASSERT_EQ(sendDataBytes(payload, 3), TAVIM_SEND_OK);
    ASSERT_TRUE(events.waitForDataBytes(1, kWait));
    // The module answers with 5A in front of what it was sent: three bytes go out and four come
    // back. The same frame must also arrive as hex text.
    EXPECT_EQ(events.dataBytes()[0], (std::vector<uint8_t>{0x5A, 0x01, 0x02, 0x03}));
    EXPECT_EQ(events.dataStrings()[0], "5A010203");

    closeDevice();
    // The events were not cleared since the open, so the list holds the whole life of the
    // connection. Closing adds 4 and then 0.
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 4, 0}));
    const ModuleCounters after = counters();
    EXPECT_EQ(after.opened, 1);
    EXPECT_EQ(after.closes, 1);
    EXPECT_EQ(after.deletes, 1);
    // Closing, deleting and freeing are counted apart, so a step left out or done twice shows in
    // its own count.
    EXPECT_EQ(after.frees, 1);
    EXPECT_EQ(after.live, 0);
}

TEST_P(LayoutThroughDevice, ALostLinkIsReportedAndTheConnectionDeleted) {
    ASSERT_EQ(openAddress(GetParam().address), (std::vector<int>{1, 3}));
    // These two bytes make the test module report its link as lost.
    const uint8_t goodbye[] = {0xFF, 0x00};
    ASSERT_EQ(sendDataBytes(goodbye, 2), TAVIM_SEND_OK);
    // The report and the freeing of the object need not be seen at the same moment, so the wait is
    // for both before the counters are compared.
    ASSERT_TRUE(events.waitFor([&] { return !isDeviceConnected() && counters().frees == 1; }, kWait));
    // A lost link goes from 3 straight to 0, without the 4 that closeDevice() adds.
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 0}));
    const ModuleCounters after = counters();
    EXPECT_EQ(after.closes, 1);
    EXPECT_EQ(after.deletes, 1);
    EXPECT_EQ(after.live, 0);
    EXPECT_EQ(sendDataBytes(goodbye, 2), TAVIM_SEND_NO_DEVICE);
}

INSTANTIATE_TEST_SUITE_P(Modules, LayoutThroughDevice,
                         ::testing::Values(ModuleCase{"vc_layout_module.dll", "VCMOD://dev"},
                                           ModuleCase{"mingw_module.dll", "GXXMOD://dev"}),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) {
                             // GoogleTest does not allow a dot in a parameter name, so the file
                             // names cannot serve. The index follows the order of the values
                             // above.
                             return std::string(info.index == 0 ? "HandLaidVisualCxx" : "MingwGxx");
                         });

TEST_F(WindowsModules, ListedModulesAreTriedInOrderAndOneWithoutEntryIsUnloaded) {
    copyIn("modules\\no_entry_module.dll", "noentry.dll");
    copyIn("modules\\declining_module.dll", "first.dll");
    copyIn("modules\\mock_module.dll", "second.dll");
    // missing.dll is never copied. The last name in the list can open the device only if the three
    // before it are passed over without ending the search.
    dir.writeConnections("noentry.dll;missing.dll;first.dll;second.dll");
    EXPECT_EQ(openAddress("MOCK://device"), (std::vector<int>{1, 3}));
    EXPECT_EQ(GetModuleHandleA("noentry.dll"), nullptr);
    EXPECT_NE(GetModuleHandleA("first.dll"), nullptr);  // declined, stays loaded
    EXPECT_NE(GetModuleHandleA("second.dll"), nullptr);
}

// The list and the module lie one folder above the current directory, so the open must fail and
// the module stay unloaded.
TEST_F(WindowsModules, AnIniInAnotherFolderIsNotRead) {
    copyIn("modules\\mock_module.dll", "mock.dll");
    dir.writeConnections("mock.dll");
    const std::filesystem::path inner = dir.path() / "inner";
    std::filesystem::create_directories(inner);
    std::filesystem::current_path(inner);
    EXPECT_EQ(openAddress("MOCK://device"), (std::vector<int>{1, 0}));
    EXPECT_EQ(GetModuleHandleA("mock.dll"), nullptr);
    // Windows does not remove a directory that is some process's current one, so the test steps
    // out of inner before the fixture cleans up. The checks above are EXPECT, so a failed one does
    // not skip this.
    std::filesystem::current_path(dir.path());
}

// The Bluetooth LE module: "BLE://" is what the test module accepts.
TEST_F(WindowsModules, TheBluetoothModuleOf64BitNameIsPreferred) {
    // The accepting module gets the 64-bit name and the declining one the plain name, so a
    // successful open can only have come from the 64-bit file.
    copyIn("modules\\search\\TAVIMBLE.dll", "TAVIMBLEx64.DLL");
    copyIn("modules\\declining_module.dll", "TAVIMBLE.DLL");
    if (kBluetoothAllowed) {
        EXPECT_EQ(openAddress("BLE://sensor"), (std::vector<int>{1, 3}));
        EXPECT_NE(GetModuleHandleA("TAVIMBLEx64.DLL"), nullptr);
    } else {
        EXPECT_EQ(openAddress("BLE://sensor"), (std::vector<int>{1, 0}));
        EXPECT_EQ(GetModuleHandleA("TAVIMBLEx64.DLL"), nullptr);
    }
    // Holds on both sides of the gate: either the first file was enough or the step was skipped.
    EXPECT_EQ(GetModuleHandleA("TAVIMBLE.DLL"), nullptr);
}

// Only the plain name exists here, so the open succeeds through the second choice, and only where
// the gate is open.
TEST_F(WindowsModules, WithoutThe64BitFileThePlainNameIsLoaded) {
    copyIn("modules\\search\\TAVIMBLE.dll", "TAVIMBLE.DLL");
    EXPECT_EQ(openAddress("BLE://sensor"), kBluetoothAllowed ? (std::vector<int>{1, 3}) : (std::vector<int>{1, 0}));
    EXPECT_EQ(GetModuleHandleA("TAVIMBLE.DLL") != nullptr, kBluetoothAllowed);
}

// A declining module from the connection list stays loaded, but one tried for Bluetooth LE must
// not. Behind a closed gate the same checks hold because the file is not loaded at all.
TEST_F(WindowsModules, ABluetoothModuleThatDeclinesIsUnloadedAgain) {
    copyIn("modules\\declining_module.dll", "TAVIMBLEx64.DLL");
    EXPECT_EQ(openAddress("BLE://sensor"), (std::vector<int>{1, 0}));
    EXPECT_EQ(GetModuleHandleA("TAVIMBLEx64.DLL"), nullptr);
}

// The result is the same with and without the gate, so no case needs to be told apart.
TEST_F(WindowsModules, WithNoBluetoothFileNothingIsLoaded) {
    EXPECT_EQ(openAddress("BLE://sensor"), (std::vector<int>{1, 0}));
    EXPECT_EQ(GetModuleHandleA("TAVIMBLE.DLL"), nullptr);
    EXPECT_EQ(GetModuleHandleA("TAVIMBLEx64.DLL"), nullptr);
}

}  // namespace
}  // namespace tavim::test

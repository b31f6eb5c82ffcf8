// TAVIMJ.dll loaded the way a JVM on Windows loads a JNI library (LoadLibrary,
// then each native method by its JNI name) and driven through its native
// methods with a fake JNI environment, since no Windows JVM runs here. The
// calls cross into TAVIM.dll, and the device events come back into the bridge.
#include <gtest/gtest.h>
#include <jni.h>
#include <tavim/TAVIM.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/module_fixture.h"
#include "fake_java_vm.h"
#include "import_redirect.h"
#include "support/loaded_library.h"

namespace {

using tavim::test::closeLibrary;
using tavim::test::MockModule;
using tavim::test::moduleFile;
using tavim::test::ModuleDirectory;
using tavim::test::modulePath;
using tavim::test::isLibraryLoaded;
using tavim::test::lastLibraryError;
using tavim::test::librarySymbol;
using tavim::test::openLibrary;
using tavim::test::programDirectory;
using tavimj::test::FakeJavaVM;
using tavimj::test::ImportRedirect;

constexpr const char* kPrefix = "Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1";

using NoArgument = void(JNICALL*)(JNIEnv*, jclass);
using IsConnected = jboolean(JNICALL*)(JNIEnv*, jclass);
using IntArgument = void(JNICALL*)(JNIEnv*, jclass, jint);
using StringArgument = void(JNICALL*)(JNIEnv*, jclass, jstring);
using SendDataString = jlong(JNICALL*)(JNIEnv*, jclass, jstring);
using SetEventHandler = void(JNICALL*)(JNIEnv*, jclass, jobject);

// The texts below are written for the ANSI code page of Wine's default
// locale, Windows-1252 (0x80 is the euro sign there, not U+0080).
constexpr UINT kTestCodePage = 1252;

// The bridge's device-list callback, caught on its way to TAVIM.dll's
// OnDeviceList, which still gets it.
using Registration = void (*)(DeviceListCallback);
std::atomic<Registration> libraryOnDeviceList{nullptr};
std::atomic<DeviceListCallback> bridgeDeviceList{nullptr};

void recordDeviceListCallback(DeviceListCallback callback) {
    bridgeDeviceList.store(callback);
    if (Registration registration = libraryOnDeviceList.load()) registration(callback);
}

class BridgeDll : public ::testing::Test {
protected:
    void SetUp() override {
        // By full path, as System.loadLibrary does.
        library = openLibrary(programDirectory() + "\\" TAVIMJ_DLL);
        ASSERT_NE(library, nullptr) << lastLibraryError();
    }
    void TearDown() override {
        if (library == nullptr) return;
        method<NoArgument>("closeDevice")(vm.env(), nullptr);
        method<SetEventHandler>("setEventHandler")(vm.env(), nullptr, nullptr);
        closeLibrary(library);
    }
    template <typename Function>
    Function method(const char* name) {
        void* address = librarySymbol(library, (std::string(kPrefix) + name).c_str());
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Function>(address);
    }

    void* library = nullptr;
    FakeJavaVM vm;
};

TEST_F(BridgeDll, LoadsTAVIMWithItAndOffersEveryNativeMethod) {
    EXPECT_TRUE(isLibraryLoaded("TAVIM.dll"));
    for (const char* name : {"openDevice", "closeDevice", "isDeviceConnected", "requestDeviceList", "setAddress",
                             "setConnectionType", "setDeviceID", "sendDataString", "setEventHandler"}) {
        EXPECT_NE(librarySymbol(library, (std::string(kPrefix) + name).c_str()), nullptr) << name;
    }
}

TEST_F(BridgeDll, SendDataStringPassesTheTextAndWidensTheResult) {
    const std::u16string hex = u"01";
    const struct {
        jstring text;
        jlong result;
    } cases[] = {
        {nullptr, -1},                 // null: nothing sent
        {FakeJavaVM::string(hex), 5},  // no device open
    };
    auto send = method<SendDataString>("sendDataString");
    for (const auto& c : cases) EXPECT_EQ(send(vm.env(), nullptr, c.text), c.result);
}

TEST_F(BridgeDll, EventsGoToTheJavaVMOnlyWhileAHandlerIsSet) {
    auto setHandler = method<SetEventHandler>("setEventHandler");
    auto open = method<NoArgument>("openDevice");
    const std::u16string usb = u"USB://";
    method<StringArgument>("setAddress")(vm.env(), nullptr, FakeJavaVM::string(usb));

    int handler = 0;
    setHandler(vm.env(), nullptr, reinterpret_cast<jobject>(&handler));
    EXPECT_EQ(vm.globalRefsMade, 1);
    // No USB device here: the open reports 1 then 0, each an event for Java
    // (this fake JVM refuses to attach the thread, so nothing more happens).
    open(vm.env(), nullptr);
    EXPECT_EQ(vm.attachAttempts, 2);
    EXPECT_FALSE(method<IsConnected>("isDeviceConnected")(vm.env(), nullptr));
    // Nothing accepted in the listing: no list event.
    method<IntArgument>("requestDeviceList")(vm.env(), nullptr, TAVIM_CONNECTION_USB);
    EXPECT_EQ(vm.attachAttempts, 2);

    setHandler(vm.env(), nullptr, nullptr);
    EXPECT_EQ(vm.globalRefsDeleted, 1);
    open(vm.env(), nullptr);
    EXPECT_EQ(vm.attachAttempts, 2);
}

// A device list as TAVIM.dll hands it out, with texts in the ANSI code page
// (a HID serial number comes from the A-form conversion), reaches Java with
// the right characters, not as U+FFFD.
TEST_F(BridgeDll, DeviceListTextsReachJavaDecodedFromTheAnsiCodePage) {
    ASSERT_EQ(GetACP(), kTestCodePage);
    ImportRedirect redirect(static_cast<HMODULE>(library), "TAVIM.dll", "OnDeviceList",
                            reinterpret_cast<void*>(&recordDeviceListCallback));
    ASSERT_TRUE(redirect.active());
    libraryOnDeviceList.store(reinterpret_cast<Registration>(redirect.original()));
    int handler = 0;
    method<SetEventHandler>("setEventHandler")(vm.env(), nullptr, reinterpret_cast<jobject>(&handler));
    const DeviceListCallback deliver = bridgeDeviceList.load();
    ASSERT_NE(deliver, nullptr);

    vm.actAsJavaThread();
    DeviceListEntry entries[] = {
        {"", "M\xDCLLER-\x80", "USB://M\xDCLLER-\x80", "00A1"},
        {"", "COM3", "Serial://PORT=COM3", "COM3"},
    };
    deliver(nullptr, TAVIM_CONNECTION_USB, 2, entries);

    const std::vector<tavimj::test::JavaCall> calls = vm.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "onDeviceListJ");
    EXPECT_EQ(calls[0].ints, (std::vector<jint>{TAVIM_CONNECTION_USB, 2}));
    EXPECT_EQ(calls[0].strings, (std::vector<std::u16string>{
                                    u",M\u00DCLLER-\u20AC,USB://M\u00DCLLER-\u20AC,00A1;,COM3,Serial://PORT=COM3,COM3;"}));
}

// An address from Java reaches the library in the ANSI code page, byte for
// byte as a connection module (and CreateFileA) gets it. A character the code
// page lacks arrives as "?", never as a look-alike that would name another
// port: U+FF11 (full-width 1) must not become "1".
TEST_F(BridgeDll, AddressesReachTheLibraryInTheAnsiCodePage) {
    ASSERT_EQ(GetACP(), kTestCodePage);
    const std::string modulePathText = modulePath(moduleFile("mock_module"));
    MockModule mock(modulePathText);
    ModuleDirectory dir;
    dir.writeConnections(modulePathText);

    const struct {
        const char* name;
        std::u16string address;
        std::string received;
    } cases[] = {
        {"in the code page", u"MOCK://M\u00DCLLER-\u20AC", "MOCK://M\xDCLLER-\x80"},
        {"outside it", u"MOCK://COM\uFF11\u0100", "MOCK://COM??"},
        {"lone surrogate", std::u16string(u"MOCK://") + char16_t(0xD800), "MOCK://?"},
    };
    auto setAddress = method<StringArgument>("setAddress");
    auto open = method<NoArgument>("openDevice");
    auto close = method<NoArgument>("closeDevice");
    for (const auto& c : cases) {
        mock.reset();
        setAddress(vm.env(), nullptr, FakeJavaVM::string(c.address));
        open(vm.env(), nullptr);
        EXPECT_EQ(mock.lastAddress(), c.received) << c.name;
        close(vm.env(), nullptr);
    }
}

}  // namespace

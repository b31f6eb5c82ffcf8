// TAVIMJ.dll loaded the way a JVM on Windows loads a JNI library (LoadLibrary,
// then each native method by its JNI name) and driven through its native
// methods with a fake JNI environment, since no Windows JVM runs here. The
// calls cross into TAVIM.dll, and the device events come back into the bridge.
#include <gtest/gtest.h>
#include <jni.h>
#include <tavim/TAVIM.h>

#include <string>

#include "fake_java_vm.h"
#include "support/loaded_library.h"

namespace {

using tavim::test::closeLibrary;
using tavim::test::isLibraryLoaded;
using tavim::test::lastLibraryError;
using tavim::test::librarySymbol;
using tavim::test::openLibrary;
using tavim::test::programDirectory;
using tavimj::test::FakeJavaVM;

constexpr const char* kPrefix = "Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1";

using NoArgument = void(JNICALL*)(JNIEnv*, jclass);
using IsConnected = jboolean(JNICALL*)(JNIEnv*, jclass);
using IntArgument = void(JNICALL*)(JNIEnv*, jclass, jint);
using StringArgument = void(JNICALL*)(JNIEnv*, jclass, jstring);
using SendDataString = jlong(JNICALL*)(JNIEnv*, jclass, jstring);
using SetEventHandler = void(JNICALL*)(JNIEnv*, jclass, jobject);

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

}  // namespace

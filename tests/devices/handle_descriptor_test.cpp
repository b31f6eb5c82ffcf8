// A process out of file descriptors: tavim_open fails with TAVIM_E_MEMORY
// ("out of memory, threads or descriptors") and a text that says which, and
// opens again once descriptors are free.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <string>

#include "support/loopback_peer.h"
#if defined(__linux__)
#include "support/descriptor_limit.h"
#include "transport/serial/pty_device.h"
#endif

namespace {

#if defined(__linux__)

TEST(HandleDescriptors, AnOpenWithoutAFreeDescriptorSaysSo) {
    if (tavim::test::typeChecksNeedDescriptors()) GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
    // Both peers are set up before the limit drops, since a listener and a pseudo-terminal need
    // descriptors of their own.
    tavim::test::LoopbackListener listener;
    tavim::test::PtyDevice pty;
    const std::string addresses[] = {listener.address(), "Serial://PORT=" + pty.path()};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        tavim_device* device = nullptr;
        int result;
        std::string text;
        {
            // Lives just for this block, so the second open below runs with descriptors free
            // again. The error text is copied inside the block, before another library call can
            // replace it.
            tavim::test::NoFreeDescriptors full;
            ASSERT_TRUE(full.lowered());
            result = tavim_open(address.c_str(), nullptr, nullptr, &device);
            text = tavim_last_error();
        }
        EXPECT_EQ(result, TAVIM_E_MEMORY) << text;
        EXPECT_EQ(device, nullptr);
        EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
        EXPECT_EQ(text.find("out of memory"), std::string::npos) << text;
        // A search backwards from position 0 can match nowhere but at the start, so this demands
        // that the text begins with the address.
        EXPECT_EQ(text.rfind(address + ": ", 0), 0u) << text;

        ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_OK) << tavim_last_error();
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
        // Takes the TCP link the second open left waiting; the pseudo-terminal has no such link.
        if (address == listener.address()) listener.accept();
    }
}

#endif

}  // namespace

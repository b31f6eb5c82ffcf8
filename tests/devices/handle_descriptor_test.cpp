// A process out of file descriptors: tavim_open fails with TAVIM_E_MEMORY
// ("out of memory, threads or descriptors") and a text that says which, and
// opens again once descriptors are free.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <string>

#include "support/loopback_peer.h"
#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>

#include "transport/serial/pty_device.h"
#endif

namespace {

#if defined(__linux__)

// Lowers the process's descriptor limit to what is open now, so the next
// descriptor anyone asks for is refused with EMFILE; restores it on leaving.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // The lowest free number is where the next open would land.
        const int next = ::dup(0);
        ::close(next);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(next);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

TEST(HandleDescriptors, AnOpenWithoutAFreeDescriptorSaysSo) {
    tavim::test::LoopbackListener listener;
    tavim::test::PtyDevice pty;
    const std::string addresses[] = {listener.address(), "Serial://PORT=" + pty.path()};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        tavim_device* device = nullptr;
        int result;
        std::string text;
        {
            NoFreeDescriptors full;
            ASSERT_TRUE(full.lowered());
            result = tavim_open(address.c_str(), nullptr, nullptr, &device);
            text = tavim_last_error();
        }
        EXPECT_EQ(result, TAVIM_E_MEMORY) << text;
        EXPECT_EQ(device, nullptr);
        EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
        EXPECT_EQ(text.find("out of memory"), std::string::npos) << text;
        EXPECT_EQ(text.rfind(address + ": ", 0), 0u) << text;

        ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_OK) << tavim_last_error();
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
        if (address == listener.address()) listener.accept();
    }
}

#endif

}  // namespace

// How sends end on the handle interface: a close ends every send blocked on
// a peer that reads nothing with TAVIM_E_CLOSED; a serial line that takes
// nothing gives TAVIM_E_TIMEOUT with the reason, and the port stays usable.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_peer.h"
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include "transport/serial/pty_device.h"
#endif

namespace {

using namespace std::chrono_literals;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

#if defined(__linux__)

// True while the thread sleeps in the kernel (state S or D).
bool asleep(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() &&
           (text[close + 2] == 'S' || text[close + 2] == 'D');
}

struct BlockedSend {
    std::atomic<long> tid{0};
    int result = TAVIM_OK;
    std::string text;
};

TEST(HandleSends, CloseEndsEverySendBlockedOnAPeerThatReadsNothing) {
    LoopbackListener listener;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(listener.address().c_str(), nullptr, nullptr, &device), TAVIM_OK) << tavim_last_error();
    PeerLink peer = listener.accept();  // reads nothing
    ASSERT_TRUE(peer.valid());
    static const std::vector<uint8_t> flood(32u << 20, 0x5A);  // more than both ends' buffers hold

    constexpr int kSenders = 3;
    std::vector<BlockedSend> sends(kSenders);
    std::vector<std::thread> threads;
    for (BlockedSend& send : sends) {
        threads.emplace_back([&send, device] {
            send.tid = static_cast<long>(::syscall(SYS_gettid));
            // Nothing here sleeps before the call: asleep means inside it.
            send.result = tavim_send(device, flood.data(), static_cast<int>(flood.size()));
            send.text = tavim_last_error();
        });
    }
    // Each sender sleeps inside tavim_send: waiting for the peer, or for the
    // send ahead of it. Only then may the handle go.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto allAsleep = [&] {
        for (const BlockedSend& send : sends) {
            if (send.tid == 0 || !asleep(send.tid)) return false;
        }
        return true;
    };
    while (!allAsleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(allAsleep());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    for (std::thread& t : threads) t.join();
    for (const BlockedSend& send : sends) {
        EXPECT_EQ(send.result, TAVIM_E_CLOSED) << send.text;
        EXPECT_EQ(send.text, listener.address() + ": the device is closed");
    }
}

TEST(HandleSends, ASerialSendTheLineNeverTakesTimesOutAndThePortStaysUsable) {
    tavim::test::PtyDevice pty;  // the test reads nothing from the line for now
    const std::string address = "Serial://PORT=" + pty.path();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_OK) << tavim_last_error();
    // Far more than the terminal's buffers hold, as one frame.
    const std::vector<uint8_t> big(256u << 10, 0x42);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tavim_send(device, big.data(), static_cast<int>(big.size())), TAVIM_E_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(std::string(tavim_last_error()), address + ": no bytes taken for 5 s");
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 30s);  // the terminal may take one more piece as it moves its buffers on

    // The line takes bytes again: the port was not given up.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining) pty.receive(1u << 16, 50);
    });
    EXPECT_EQ(tavim_send_hex(device, "01AB"), TAVIM_OK) << tavim_last_error();
    draining = false;
    drain.join();
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

#endif

}  // namespace

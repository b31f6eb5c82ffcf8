// A TCP/IP message past the 1 MiB limit, through a handle in queue mode: it
// is skipped whole, binary payload and all, and the message after it is the
// next (and only) delivery.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <thread>
#include <vector>

#include "support/loopback_peer.h"
#include "transport/socket/stream_bytes.h"

namespace {

using namespace std::chrono_literals;
using namespace tavim::test::stream;

TEST(HandleOversized, AMessagePastTheLimitIsSkippedWholeAndTheNextOneComes) {
    tavim::test::LoopbackListener listener;
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(listener.address().c_str(), nullptr, nullptr, &device), TAVIM_OK) << tavim_last_error();
    tavim::test::PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    const Bytes stream = binaryPayloadMessage(1024 * 1024 + 1, 21) + kMarker + binaryPayloadMessage(4 * 1024 * 1024, 22) +
                         kMarker;
    std::thread writer([&] { peer.send(stream); });
    std::vector<uint8_t> buffer(64);
    for (int i = 0; i < 2; ++i) {
        int length = 0;
        ASSERT_EQ(tavim_receive(device, 10000, buffer.data(), static_cast<int>(buffer.size()), &length), TAVIM_OK)
            << tavim_last_error();
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), kMarker);
    }
    writer.join();
    int length = 0;
    EXPECT_EQ(tavim_receive(device, 700, buffer.data(), static_cast<int>(buffer.size()), &length), TAVIM_E_TIMEOUT);
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

}  // namespace

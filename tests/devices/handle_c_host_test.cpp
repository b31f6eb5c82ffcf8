// Runs the C host of handle_c_test.c against a loopback peer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/loopback_peer.h"

extern "C" int c_host_queue_round_trip(int port);
extern "C" int c_host_open_failure(void);

TEST(HandlesFromC, QueueRoundTrip) {
    tavim::test::LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    std::thread device([&] {
        tavim::test::PeerLink link = listener.accept();
        // The request comes in; the device answers with a short response.
        if (link.receive(9).size() == 9) link.send(std::vector<uint8_t>{0xC0, 0x01, 0x02, 0xC4, 0x01, 0xAA});
        link.waitClosed();
    });
    EXPECT_EQ(c_host_queue_round_trip(listener.port()), 0);
    device.join();
}

TEST(HandlesFromC, OpenFailureHasItsReason) { EXPECT_EQ(c_host_open_failure(), 0); }

// A lost link: reported once, the connection closed and freed on the module's
// thread, and never raced by a send or a close of the host.
#include <atomic>
#include <thread>
#include <vector>

#include "device_fixture.h"

namespace tavim::test {
namespace {

TEST_F(DeviceTest, ALostLinkReportsASingleDisconnectedAndCloseAfterwardsNothing) {
    openMock();
    ASSERT_TRUE(mock.loseLink());
    ASSERT_TRUE(events.waitForStates({0}, kWait));
    EXPECT_TRUE(waitReleased());
    EXPECT_EQ(mock.stats().closes, 1);
    EXPECT_EQ(mock.stats().destroys, 1);
    EXPECT_NE(events.events().at(0).thread, std::this_thread::get_id());

    closeDevice();
    EXPECT_EQ(events.states(), std::vector<int>{0});
    const uint8_t byte = 1;
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_NO_DEVICE);

    openMock();  // and the device opens again
    EXPECT_EQ(mock.stats().opens, 2);
}

TEST_F(DeviceTest, ClosingFromInsideTheLostLinkReportCompletes) {
    events.onState([](int state) {
        if (state == TAVIM_STATE_DISCONNECTED) closeDevice();
    });
    openMock();
    ASSERT_TRUE(mock.loseLink());
    ASSERT_TRUE(waitReleased());
    EXPECT_EQ(mock.stats().destroys, 1);
    EXPECT_EQ(events.states(), std::vector<int>{0});
}

TEST_F(DeviceTest, ALinkLostInsideSendDataIsClosedOnceTheSendReturns) {
    openMock();
    mock.setLoseInSend(true);
    const uint8_t byte = 7;
    EXPECT_EQ(sendDataBytes(&byte, 1), TAVIM_SEND_OK);
    EXPECT_EQ(events.states(), std::vector<int>{0});
    EXPECT_FALSE(isDeviceConnected());
    EXPECT_EQ(mock.stats().destroys, 1);
}

// Sends on a second host thread while the link goes (lost, or closed by the
// host): every send answers 0 or 5 and none touches a freed connection, which
// ASan and TSan would report.
TEST_F(DeviceTest, SendsRacingALostLinkOrACloseNeverTouchAFreedConnection) {
    for (int round = 0; round < 40; ++round) {
        openMock();
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::thread sender([&] {
            const uint8_t byte = 0x55;
            while (!stop.load()) {
                const int result = round % 2 == 0 ? sendDataBytes(&byte, 1) : sendDataString("55");
                if (result != TAVIM_SEND_OK && result != TAVIM_SEND_NO_DEVICE) ++bad;
            }
        });
        if (round % 4 < 2) {
            ASSERT_TRUE(mock.loseLink());
            ASSERT_TRUE(events.waitForStates({0}, kWait));
        } else {
            closeDevice();
            ASSERT_TRUE(events.waitForStates({4, 0}, kWait));
        }
        ASSERT_TRUE(waitReleased());
        stop = true;
        sender.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(mock.stats().destroys, round + 1);
    }
}

}  // namespace
}  // namespace tavim::test

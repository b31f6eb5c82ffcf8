// Wait handles and tavim_wait_any through the shared library: one host thread
// drives several queue-mode TCP devices with the system's own wait (poll on
// POSIX, WaitForMultipleObjects on Windows).
#include <gtest/gtest.h>
#include <tavim/devices.h>

#if defined(_WIN32)
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>
#else
#include <poll.h>
#endif

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<uint8_t>;

// Message n of device d: C0 03, payload d, n.
Bytes message(int d, int n) { return {0xC0, 0x01, 0x03, 0xC4, 0x02, static_cast<uint8_t>(d), static_cast<uint8_t>(n)}; }

// One device on a loopback TCP link with both ends in hand: tests send through peer and read
// through device. Call open() once before using either.
struct QueueDevice {
    LoopbackListener listener;
    PeerLink peer;
    tavim_device* device = nullptr;
    int open() {
        const int result = tavim_open(listener.address().c_str(), nullptr, nullptr, &device);
        // Accepting comes only after a successful open, because without a connecting client there
        // is no link to pick up. After a failed open, peer stays as it was constructed.
        if (result == TAVIM_OK) peer = listener.accept();
        return result;
    }
    // The destructor body runs before the members are destroyed, so the device closes while its
    // peer and listener still exist. The null check covers an open() that failed or was never
    // called.
    ~QueueDevice() {
        if (device != nullptr) tavim_close(device);
    }
};

// The system's wait on the handles: the indexes ready within the limit.
std::vector<int> readyAmong(const std::vector<intptr_t>& handles, int timeoutMs) {
    std::vector<int> ready;
#if defined(_WIN32)
    std::vector<HANDLE> events;
    for (intptr_t h : handles) events.push_back(reinterpret_cast<HANDLE>(h));
    // FALSE wakes the wait for any one handle, but the result names only the lowest signaled
    // index. The loop below therefore checks each handle again to find the others.
    const DWORD first = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                                 static_cast<DWORD>(timeoutMs));
    // WAIT_FAILED is the largest DWORD, so the range check catches it too: an error gives an empty
    // list, just like a timeout.
    if (first == WAIT_TIMEOUT || first >= WAIT_OBJECT_0 + events.size()) return ready;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // A zero timeout only looks. This relies on events that stay signaled: an auto-reset event
        // would already have been cleared by the wait above and would be missed here.
        if (::WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) ready.push_back(static_cast<int>(i));
    }
#else
    std::vector<pollfd> fds;
    for (intptr_t h : handles) fds.push_back({static_cast<int>(h), POLLIN, 0});
    // Zero is a timeout and -1 an error, an interrupting signal included; both come back as an
    // empty list.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) != 0) ready.push_back(static_cast<int>(i));
    }
#endif
    return ready;
}
bool readyNow(intptr_t handle) { return !readyAmong({handle}, 0).empty(); }

TEST(WaitHandles, OneThreadPollsEightQueueDevicesAndQuietOnesStayNotReady) {
    constexpr int kDevices = 8;
    std::array<QueueDevice, kDevices> devices;
    std::vector<intptr_t> handles;
    for (QueueDevice& d : devices) {
        ASSERT_EQ(d.open(), TAVIM_OK) << tavim_last_error();
        handles.push_back(tavim_wait_handle(d.device));
        ASSERT_NE(handles.back(), -1) << tavim_last_error();
        EXPECT_EQ(tavim_wait_handle(d.device), handles.back());  // the same every time
        EXPECT_FALSE(readyNow(handles.back()));
    }
    // Even devices get 40 + d messages each, in bursts from their own
    // threads; odd ones nothing.
    std::vector<std::thread> senders;
    for (int d = 0; d < kDevices; d += 2) {
        // d is captured by value because the loop goes on changing it while the threads run;
        // devices is shared by reference, but each thread sends on its own peer only.
        senders.emplace_back([&, d] {
            for (int n = 0; n < 40 + d; ++n) devices[d].peer.send(message(d, n));
        });
    }
    std::array<int, kDevices> next{};
    int left = 0;
    // 40 + 42 + 44 + 46 = 172 deliveries to take.
    for (int d = 0; d < kDevices; d += 2) left += 40 + d;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        // Each round takes one delivery per ready device, so a burst drains only if a handle stays
        // ready while more are queued. An empty round after 1000 ms just goes back to the deadline
        // check.
        for (int d : readyAmong(handles, 1000)) {
            ASSERT_EQ(d % 2, 0) << "a quiet device was ready";
            // Ready means a delivery waits: the take does not wait.
            uint8_t buffer[16];
            int length = 0;
            ASSERT_EQ(tavim_receive(devices[d].device, 0, buffer, sizeof buffer, &length), TAVIM_OK)
                << tavim_last_error();
            ASSERT_EQ(length, 7);
            EXPECT_EQ(buffer[5], d);
            // The running count per device exposes loss, doubling and reordering: if message 3
            // went missing, 4 would arrive where 3 is expected.
            EXPECT_EQ(buffer[6], next[d]++);
            --left;
        }
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(left, 0);
    // All taken: nothing is ready any more.
    EXPECT_TRUE(readyAmong(handles, 50).empty());
}

TEST(WaitHandles, ALostLinkMakesTheHandleReadyAndItStaysSo) {
    QueueDevice d;
    ASSERT_EQ(d.open(), TAVIM_OK) << tavim_last_error();
    const intptr_t handle = tavim_wait_handle(d.device);
    ASSERT_NE(handle, -1) << tavim_last_error();
    ASSERT_TRUE(d.peer.send(message(0, 1)));
    d.peer.close();
    ASSERT_FALSE(readyAmong({handle}, 5000).empty());
    uint8_t buffer[16];
    int length = 0;
    EXPECT_EQ(tavim_receive(d.device, 0, buffer, sizeof buffer, &length), TAVIM_OK);
    // The delivery is taken; the loss keeps the handle ready.
    ASSERT_FALSE(readyAmong({handle}, 5000).empty());
    // The loss is reported only once the queue is empty; the message sent before the close came
    // out first.
    EXPECT_EQ(tavim_receive(d.device, 0, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
    EXPECT_TRUE(readyNow(handle));
    tavim_device* one[] = {d.device};
    // The 0 expected here is the index of the only device in the array: a lost link counts as
    // ready for tavim_wait_any as well.
    EXPECT_EQ(tavim_wait_any(one, 1, 0), 0);
}

TEST(WaitHandles, WaitAnyGivesTheReadyDeviceOrTimesOut) {
    std::array<QueueDevice, 3> devices;
    for (QueueDevice& d : devices) ASSERT_EQ(d.open(), TAVIM_OK) << tavim_last_error();
    tavim_device* all[] = {devices[0].device, devices[1].device, devices[2].device};
    EXPECT_EQ(tavim_wait_any(all, 3, 0), TAVIM_E_TIMEOUT);
    EXPECT_EQ(tavim_wait_any(all, 3, 30), TAVIM_E_TIMEOUT);
    // Wakes for a delivery that comes while it waits.
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        devices[2].peer.send(message(2, 0));
    });
    EXPECT_EQ(tavim_wait_any(all, 3, 10000), 2) << tavim_last_error();
    later.join();
    // With no time limit, this returns only because the earlier wait left the delivery in the
    // queue.
    EXPECT_EQ(tavim_wait_any(all, 3, -1), 2);  // still queued: ready at once
    ASSERT_TRUE(devices[1].peer.send(message(1, 0)));
    uint8_t buffer[16];
    int length = 0;
    ASSERT_EQ(tavim_receive(devices[1].device, 5000, buffer, sizeof buffer, &length), TAVIM_OK);
    // Device 2 was already reported ready, so its take needs no wait, whereas device 1's message
    // may still be on its way.
    ASSERT_EQ(tavim_receive(devices[2].device, 0, buffer, sizeof buffer, &length), TAVIM_OK);
    EXPECT_EQ(tavim_wait_any(all, 3, 0), TAVIM_E_TIMEOUT);
    ASSERT_TRUE(devices[1].peer.send(message(1, 1)));
    ASSERT_TRUE(devices[0].peer.send(message(0, 1)));
    ASSERT_EQ(tavim_receive(devices[1].device, 5000, buffer, sizeof buffer, &length), TAVIM_OK);
    // Device 1 was drained just before, which leaves device 0 as the only one that can be ready.
    EXPECT_EQ(tavim_wait_any(all, 3, 5000), 0);
}

TEST(WaitHandles, ArgumentsThatAreRefused) {
    QueueDevice queued;
    ASSERT_EQ(queued.open(), TAVIM_OK) << tavim_last_error();
    LoopbackListener listener;
    // A data callback alone is enough to rule out a wait handle.
    const tavim_events events = {[](tavim_device*, const uint8_t*, int, void*) {}, nullptr, nullptr, nullptr};
    tavim_device* withCallbacks = nullptr;
    ASSERT_EQ(tavim_open(listener.address().c_str(), &events, nullptr, &withCallbacks), TAVIM_OK);
    EXPECT_EQ(tavim_wait_handle(withCallbacks), -1);
    EXPECT_NE(std::string(tavim_last_error()).find("callbacks"), std::string::npos);
    EXPECT_EQ(tavim_wait_handle(nullptr), -1);
    tavim_device* mixed[] = {queued.device, withCallbacks};
    tavim_device* withNull[] = {queued.device, nullptr};
    // One unsuitable entry refuses the whole call, even with a valid queue device ahead of it.
    EXPECT_EQ(tavim_wait_any(mixed, 2, 0), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_wait_any(withNull, 2, 0), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_wait_any(nullptr, 1, 0), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_wait_any(mixed, 0, 0), TAVIM_E_ARGUMENT);
    // This device is not held by a QueueDevice, so it has to be closed by hand.
    tavim_close(withCallbacks);
}

}  // namespace

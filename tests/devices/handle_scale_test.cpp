// Many TCP/IP devices in one process through <tavim/devices.h> and the shared
// library: each gets its own numbered stream, whole and in order, the process
// keeps to its threads per device, and they all close promptly.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_peer.h"
#include "support/thread_count.h"


namespace {

using namespace std::chrono_literals;
using tavim::test::threadCount;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 16;
constexpr uint32_t kMessages = 20000;
// Threads allowed besides the two per device and those counted before the
// opens. The library needs none (each device has its reader and its delivery
// thread); one spare covers a runtime's helper that starts with the first
// thread (ThreadSanitizer's background thread does).
constexpr int kSpareThreads = 1;
// All devices closed, one after the other, within this. A close ends the
// reader and the delivery thread and must not wait on a timer.
constexpr auto kCloseAll = 2s;

// A notification whose 4-byte payload is n: C0 03, C1 01, C2 20, C3 00, C4.
void appendNumbered(Bytes& to, uint32_t n) {
    const uint8_t m[] = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4, 0x04,
                         static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    to.insert(to.end(), std::begin(m), std::end(m));
}

// Checks one device's stream as it arrives, on that device's thread: the
// numbers first, first + 1, ... in order, every one as data and as message.
// Each device has a lock of its own, so one device's callbacks never wait
// for another's.
struct StreamCheck {
    uint32_t first = 0;
    std::mutex lock;
    std::condition_variable changed;

    // Written on the device's delivery thread, read under the lock.
    uint32_t data = 0, messages = 0;
    uint32_t faults = 0;
    std::string firstFault;
    std::thread::id thread;
    bool threadChanged = false;
    bool closed = false;
    int late = 0;
    int lost = 0;

    void fault(const std::string& what) {
        if (faults++ == 0) firstFault = what;
    }
    void onThread() {
        if (thread == std::thread::id()) thread = std::this_thread::get_id();
        else if (thread != std::this_thread::get_id()) threadChanged = true;
    }

    static void onData(tavim_device*, const uint8_t*, int length, void* user) {
        auto& c = *static_cast<StreamCheck*>(user);
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.closed) ++c.late;
        c.onThread();
        if (length != 18) c.fault("data of " + std::to_string(length) + " bytes at " + std::to_string(c.data));
        ++c.data;
    }
    static void onMessage(tavim_device*, const TAVIMMessageRecord* m, void* user) {
        auto& c = *static_cast<StreamCheck*>(user);
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.closed) ++c.late;
        c.onThread();
        const uint32_t expected = c.first + c.messages;
        if (m->data == nullptr || m->dataLength != 4) {
            c.fault("message without its 4-byte payload at " + std::to_string(c.messages));
        } else {
            const uint32_t n = static_cast<uint32_t>(m->data[0]) << 24 | static_cast<uint32_t>(m->data[1]) << 16 |
                               static_cast<uint32_t>(m->data[2]) << 8 | m->data[3];
            if (n != expected) {
                c.fault("got " + std::to_string(n) + " where " + std::to_string(expected) + " was due");
            }
        }
        ++c.messages;
        if (c.messages == kMessages) c.changed.notify_all();
    }
    static void onLost(tavim_device*, int, void* user) {
        auto& c = *static_cast<StreamCheck*>(user);
        std::lock_guard<std::mutex> hold(c.lock);
        ++c.lost;
    }

    bool waitForAll(Clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_until(hold, deadline, [&] { return messages >= kMessages && data >= kMessages; });
    }
};

// The open handles; whatever is still open when the test ends (an assertion
// failed) is closed before the checks its callbacks write go.
struct OpenDevices {
    std::vector<tavim_device*> handles = std::vector<tavim_device*>(kDevices, nullptr);
    ~OpenDevices() {
        for (tavim_device* d : handles) {
            if (d != nullptr) tavim_close(d);
        }
    }
};

// Sends every device's stream from this one thread (no peer threads to blur
// the thread count), a few messages to each peer in turn. Each turn goes out
// in two sends, the first ending mid-message, so the library may hold part of
// one between reads; but a turn ends on a message's end: a send that blocks
// on one device's reader holds up the turns of all the others, and a message
// left unfinished for the idle time is dropped as noise by the framing. A
// send that blocks waits only for its own device's reader, so the turns
// always move on.
bool sendAll(const std::vector<PeerLink>& peers, const std::vector<Bytes>& streams, std::vector<int>& samples) {
    constexpr std::size_t kChunk = 18 * 97;
    constexpr std::size_t kSplit = 18 * 50 + 5;
    for (std::size_t at = 0;; at += kChunk) {
        bool more = false;
        for (std::size_t d = 0; d < peers.size(); ++d) {
            if (at >= streams[d].size()) continue;
            const std::size_t n = std::min(kChunk, streams[d].size() - at);
            const std::size_t first = std::min(kSplit, n);
            if (!peers[d].send(streams[d].data() + at, first)) return false;
            if (n > first && !peers[d].send(streams[d].data() + at + first, n - first)) return false;
            more = true;
        }
        if (!more) return true;
        samples.push_back(threadCount());
    }
}

// Waits until the process has at most `most` threads, or the limit ran out;
// the count then.
int waitForThreadsAtMost(int most, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int n = threadCount();
    while (n > most && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        n = threadCount();
    }
    return n;
}

TEST(HandleScale, SixteenTcpDevicesEachGetTheirWholeStreamInOrderOnFewThreadsAndCloseQuickly) {
    const int threadsBefore = threadCount();
    std::vector<LoopbackListener> listeners(kDevices);
    std::vector<PeerLink> peers(kDevices);
    std::vector<StreamCheck> checks(kDevices);
    OpenDevices open;
    std::vector<tavim_device*>& devices = open.handles;
    std::vector<Bytes> streams(kDevices);
    const tavim_events events = {&StreamCheck::onData, &StreamCheck::onMessage, &StreamCheck::onLost, nullptr};
    for (int d = 0; d < kDevices; ++d) {
        checks[d].first = static_cast<uint32_t>(d) * 1000000u;
        streams[d].reserve(kMessages * 18);
        for (uint32_t i = 0; i < kMessages; ++i) appendNumbered(streams[d], checks[d].first + i);
    }
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_TRUE(listeners[d].valid());
        ASSERT_EQ(tavim_open(listeners[d].address().c_str(), &events, &checks[d], &devices[d]), TAVIM_OK)
            << d << ": " << tavim_last_error();
        peers[d] = listeners[d].accept();
        ASSERT_TRUE(peers[d].valid()) << d;
    }
    std::vector<int> samples{threadCount()};
    ASSERT_TRUE(sendAll(peers, streams, samples));
    const auto deadline = Clock::now() + 60s;
    for (int d = 0; d < kDevices; ++d) EXPECT_TRUE(checks[d].waitForAll(deadline)) << d << ": not all within 60 s";
    samples.push_back(threadCount());

    {
        for (int d = 0; d < kDevices; ++d) {
            SCOPED_TRACE(d);
            StreamCheck& c = checks[d];
            std::lock_guard<std::mutex> hold(c.lock);
            EXPECT_EQ(c.faults, 0u) << c.firstFault;
            EXPECT_EQ(c.data, kMessages);
            EXPECT_EQ(c.messages, kMessages);
            EXPECT_EQ(c.lost, 0);
            EXPECT_FALSE(c.threadChanged);
            EXPECT_NE(c.thread, std::this_thread::get_id());
            for (int o = 0; o < d; ++o) {
                EXPECT_NE(checks[o].thread, c.thread) << "shared with device " << o;  // written before, read-only now
            }
        }
    }

    if (threadsBefore > 0) {
        const int most = *std::max_element(samples.begin(), samples.end());
        EXPECT_LE(most, threadsBefore + 2 * kDevices + kSpareThreads)
            << "threads before the opens: " << threadsBefore << ", most while streaming: " << most;
    }

    const auto closing = Clock::now();
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(tavim_close(devices[d]), TAVIM_OK);
        devices[d] = nullptr;
        std::lock_guard<std::mutex> hold(checks[d].lock);
        checks[d].closed = true;
    }
    const auto closeTime = Clock::now() - closing;
    RecordProperty("close_all_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(closeTime).count()));
    EXPECT_LT(closeTime, kCloseAll) << std::chrono::duration_cast<std::chrono::milliseconds>(closeTime).count()
                                    << " ms to close all";
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_TRUE(peers[d].waitClosed()) << d << ": the link outlived the close";
    }
    for (int d = 0; d < kDevices; ++d) {
        std::lock_guard<std::mutex> hold(checks[d].lock);
        EXPECT_EQ(checks[d].late, 0) << d;
        EXPECT_EQ(checks[d].lost, 0) << d;
    }
    // The devices' threads are gone with them (joined, not left behind).
    if (threadsBefore > 0) {
        EXPECT_LE(waitForThreadsAtMost(threadsBefore + kSpareThreads, 5s), threadsBefore + kSpareThreads);
    }
}

}  // namespace

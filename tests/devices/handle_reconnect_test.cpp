// Handles opened with TAVIM_OPEN_RECONNECT: a TCP/IP peer that restarts or
// stays away, a close during the backoff, queue mode through an outage, and
// a serial port behind a stable path that comes back as a new
// pseudo-terminal. Through the shared library as a host links it.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handle_recorder.h"
#include "support/loopback_peer.h"
#if !defined(_WIN32)
#include <unistd.h>

#include <filesystem>

#include "transport/serial/pty_device.h"
#endif

namespace {

using namespace std::chrono_literals;
using tavim::test::HandleRecorder;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A TAVIM message with one payload byte, so the TCP/IP framing cuts it at once.
Bytes messageWith(uint8_t n) { return {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x01, n}; }

tavim_open_options reconnectOptions(int extraFlags = 0) {
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_RECONNECT | extraFlags;
    return options;
}

// What tavim_device_error gives inside the lost callback.
struct LossReason {
    std::promise<std::string> seen;
    std::shared_future<std::string> text = seen.get_future().share();
    void hook(HandleRecorder& recorder) {
        recorder.lostHook = [this](tavim_device* device) { seen.set_value(tavim_device_error(device)); };
    }
    std::string get() { return text.wait_for(10s) == std::future_status::ready ? text.get() : "(no loss)"; }
};

// Waits until tavim_device_error differs from "" and before, within limit.
bool waitForErrorChange(tavim_device* device, const std::string& before, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const std::string now = tavim_device_error(device);
        if (!now.empty() && now != before) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The peer goes away and comes back on the same port; the handle carries on
// through it, with callbacks on the delivery thread and inline.
TEST(HandleReconnect, TcpPeerThatRestartsOnTheSamePort) {
    struct Case {
        const char* name;
        int flags;
    };
    for (const Case& c : {Case{"delivery thread", 0}, Case{"inline", TAVIM_OPEN_INLINE}}) {
        SCOPED_TRACE(c.name);
        auto listener = std::make_unique<LoopbackListener>();
        const int port = listener->port();
        HandleRecorder recorder;
        LossReason loss;
        loss.hook(recorder);
        const tavim_events events = recorder.events();
        const tavim_open_options options = reconnectOptions(c.flags);
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open_ex(listener->address().c_str(), &options, &events, &recorder, &device), TAVIM_OK)
            << tavim_last_error();
        PeerLink peer = listener->accept();
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(peer.send(messageWith(1)));
        ASSERT_TRUE(recorder.waitForData(1));

        // Away: the loss is reported and sends say closed, with the reason.
        listener.reset();
        peer.close();
        const std::string reason = loss.get();
        EXPECT_NE(reason.find("the peer closed the connection"), std::string::npos) << reason;
        EXPECT_EQ(tavim_send(device, messageWith(9).data(), 12), TAVIM_E_CLOSED);

        // Back on the same port.
        listener = std::make_unique<LoopbackListener>(16, port);
        ASSERT_TRUE(listener->valid());
        peer = listener->accept(10s);
        ASSERT_TRUE(peer.valid()) << "the handle connects again";
        ASSERT_TRUE(recorder.waitForRestored(1));
        tavim_device_stats stats{};
        ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
        EXPECT_EQ(stats.reconnects, 1u) << "counted by the time restored runs";
        ASSERT_TRUE(peer.send(messageWith(2)));
        ASSERT_TRUE(peer.send(messageWith(3)));
        ASSERT_TRUE(recorder.waitForData(3));
        EXPECT_EQ(recorder.order(), "dlrdd");
        const std::vector<Bytes> data = recorder.data();
        EXPECT_EQ(data[1], messageWith(2));
        EXPECT_EQ(data[2], messageWith(3));
        EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
        EXPECT_NE(recorder.restoredThreads()[0], std::this_thread::get_id());
        if (c.flags == 0) {
            EXPECT_EQ(recorder.restoredThreads()[0], recorder.threads()[0]) << "the delivery thread";
        }

        // Sends on the same handle reach the new peer, in order.
        ASSERT_EQ(tavim_send(device, messageWith(4).data(), 12), TAVIM_OK) << tavim_last_error();
        ASSERT_EQ(tavim_send(device, messageWith(5).data(), 12), TAVIM_OK) << tavim_last_error();
        Bytes both = messageWith(4);
        const Bytes five = messageWith(5);
        both.insert(both.end(), five.begin(), five.end());
        EXPECT_EQ(peer.receive(both.size()), both);
        EXPECT_EQ(std::string(tavim_device_error(device)), reason) << "the last loss's reason stays";
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
        recorder.closed();
        EXPECT_EQ(recorder.order(), "dlrdd") << "nothing more came, up to the close";
        EXPECT_FALSE(recorder.waitForRestored(2, 200ms));
        EXPECT_EQ(recorder.late(), 0) << recorder.order();
    }
}

// The reconnects counter: 0 after the first open, one more for each restore
// of a peer that closes and comes back; the traffic counters run on over the
// new links.
TEST(HandleReconnect, StatsCountEachRestore) {
    auto listener = std::make_unique<LoopbackListener>();
    const int port = listener->port();
    HandleRecorder recorder;
    const tavim_events events = recorder.events();
    const tavim_open_options options = reconnectOptions();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex(listener->address().c_str(), &options, &events, &recorder, &device), TAVIM_OK)
        << tavim_last_error();
    PeerLink peer = listener->accept();
    ASSERT_TRUE(peer.valid());
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
    EXPECT_EQ(stats.reconnects, 0u);
    for (int restore = 1; restore <= 2; ++restore) {
        SCOPED_TRACE("restore " + std::to_string(restore));
        ASSERT_TRUE(peer.send(messageWith(static_cast<uint8_t>(restore))));
        ASSERT_TRUE(recorder.waitForData(static_cast<std::size_t>(restore)));
        listener.reset();
        peer.close();
        listener = std::make_unique<LoopbackListener>(16, port);
        ASSERT_TRUE(listener->valid());
        peer = listener->accept(10s);
        ASSERT_TRUE(peer.valid()) << "the handle connects again";
        ASSERT_TRUE(recorder.waitForRestored(static_cast<std::size_t>(restore)));
        ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
        EXPECT_EQ(stats.reconnects, static_cast<uint64_t>(restore));
        EXPECT_EQ(stats.messages_in, static_cast<uint64_t>(restore));
    }
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
    recorder.closed();
}

// Away for 3 s (several tries fail meanwhile), then back: restored within
// the backoff's bound.
TEST(HandleReconnect, TcpPeerThatStaysAwayThreeSeconds) {
    auto listener = std::make_unique<LoopbackListener>();
    const int port = listener->port();
    HandleRecorder recorder;
    LossReason loss;
    loss.hook(recorder);
    const tavim_events events = recorder.events();
    const tavim_open_options options = reconnectOptions();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex(listener->address().c_str(), &options, &events, &recorder, &device), TAVIM_OK)
        << tavim_last_error();
    PeerLink peer = listener->accept();
    listener.reset();
    peer.close();
    const std::string reason = loss.get();
    // A failed try's reason replaces the loss's while down.
    ASSERT_TRUE(waitForErrorChange(device, reason, 5s)) << tavim_device_error(device);
    const char* during = tavim_device_error(device);
    const std::string duringText = during;
    EXPECT_NE(std::string(during).find("127.0.0.1"), std::string::npos) << during;
    EXPECT_EQ(tavim_send(device, messageWith(1).data(), 12), TAVIM_E_CLOSED);
    std::this_thread::sleep_for(3s);  // the outage itself
    EXPECT_TRUE(recorder.restoredThreads().empty());

    listener = std::make_unique<LoopbackListener>(16, port);
    ASSERT_TRUE(listener->valid());
    const auto back = Clock::now();
    peer = listener->accept(10s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(recorder.waitForRestored(1));
    EXPECT_LT(Clock::now() - back, 2500ms) << "tries come at most 2 s apart";
    EXPECT_EQ(recorder.lost().size(), 1u);
    EXPECT_EQ(recorder.restoredThreads().size(), 1u);
    EXPECT_EQ(std::string(during), duringText) << "an earlier text stays valid and the same";
    ASSERT_EQ(tavim_send(device, messageWith(2).data(), 12), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(peer.receive(12), messageWith(2));
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

// Closed while the peer is away: the close returns at once and nothing
// follows it, in each mode.
TEST(HandleReconnect, CloseDuringTheBackoff) {
    for (int flags : {0, static_cast<int>(TAVIM_OPEN_INLINE)}) {
        SCOPED_TRACE(flags);
        auto listener = std::make_unique<LoopbackListener>();
        const int port = listener->port();
        HandleRecorder recorder;
        LossReason loss;
        loss.hook(recorder);
        const tavim_events events = recorder.events();
        tavim_open_options options = reconnectOptions(flags);
        options.reconnect_max_ms = 600000;  // the waits grow long
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open_ex(listener->address().c_str(), &options, &events, &recorder, &device), TAVIM_OK)
            << tavim_last_error();
        PeerLink peer = listener->accept();
        listener.reset();
        peer.close();
        ASSERT_TRUE(waitForErrorChange(device, loss.get(), 5s)) << "a try failed";
        std::this_thread::sleep_for(300ms);  // into a longer wait of the backoff
        recorder.closed();
        const auto start = Clock::now();
        EXPECT_EQ(tavim_close(device), TAVIM_OK);
        EXPECT_LT(Clock::now() - start, 1s);
        // The peer comes back: nobody connects, nothing is called.
        listener = std::make_unique<LoopbackListener>(16, port);
        EXPECT_FALSE(listener->waitPending(500ms));
        EXPECT_EQ(recorder.late(), 0);
    }
}

// Queue mode: tavim_receive waits through the outage and gets what the new
// link brings; the wait handle is not ready while down.
TEST(HandleReconnect, QueueModeReceiveWaitsThroughTheOutage) {
    auto listener = std::make_unique<LoopbackListener>();
    const int port = listener->port();
    const tavim_open_options options = reconnectOptions();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open_ex(listener->address().c_str(), &options, nullptr, nullptr, &device), TAVIM_OK)
        << tavim_last_error();
    ASSERT_NE(tavim_wait_handle(device), -1);
    PeerLink peer = listener->accept();
    ASSERT_TRUE(peer.send(messageWith(1)));
    uint8_t first[64];
    int firstLength = 0;
    ASSERT_EQ(tavim_receive(device, 10000, first, sizeof first, &firstLength), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(Bytes(first, first + firstLength), messageWith(1));
    // Waits from before the loss until the new link brings a delivery.
    auto receiving = std::async(std::launch::async, [&] {
        uint8_t buffer[64];
        int length = 0;
        const int r = tavim_receive(device, 15000, buffer, sizeof buffer, &length);
        return r == TAVIM_OK ? Bytes(buffer, buffer + length) : Bytes{static_cast<uint8_t>(-r)};
    });
    const std::string before = tavim_device_error(device);
    listener.reset();
    peer.close();
    ASSERT_TRUE(waitForErrorChange(device, before, 5s)) << "the loss is noted";
    EXPECT_EQ(tavim_wait_any(&device, 1, 200), TAVIM_E_TIMEOUT) << "not ready while down";

    listener = std::make_unique<LoopbackListener>(16, port);
    peer = listener->accept(10s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.send(messageWith(2)));
    ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(receiving.get(), messageWith(2));
    tavim_device_stats stats{};
    ASSERT_EQ(tavim_stats(device, &stats), TAVIM_OK);
    EXPECT_EQ(stats.reconnects, 1u);
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

TEST(HandleReconnect, OptionsAndAnOlderHostsEvents) {
    tavim_open_options options = reconnectOptions();
    EXPECT_EQ(options.reconnect_max_ms, 2000);
    tavim_device* device = nullptr;
    options.reconnect_max_ms = 99;
    EXPECT_EQ(tavim_open_ex("IP://127.0.0.1:1", &options, nullptr, nullptr, &device), TAVIM_E_ARGUMENT);
    EXPECT_NE(std::string(tavim_last_error()).find("reconnect_max_ms"), std::string::npos) << tavim_last_error();

    // An older host's events end at lost; without reconnect nothing past it
    // is read (AddressSanitizer sees a read past the struct).
    struct OlderEvents {
        void (*data)(tavim_device*, const uint8_t*, int, void*);
        void (*message)(tavim_device*, const TAVIMMessageRecord*, void*);
        void (*lost)(tavim_device*, int, void*);
    };
    auto older = std::make_unique<OlderEvents>();
    older->data = [](tavim_device*, const uint8_t*, int, void*) {};
    LoopbackListener listener;
    ASSERT_EQ(tavim_open(listener.address().c_str(), reinterpret_cast<const tavim_events*>(older.get()), nullptr,
                         &device),
              TAVIM_OK)
        << tavim_last_error();
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

#if !defined(_WIN32)
// A serial port behind a stable path (as /dev/serial/by-id names an
// adapter): the line hangs up, the path goes, and comes back naming a new
// pseudo-terminal.
TEST(HandleReconnect, SerialPortBehindAStablePathComesBackAsANewPty) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tavim-reconnect-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path stable = dir / "adapter";
    auto first = std::make_unique<tavim::test::PtyDevice>();
    fs::create_symlink(first->path(), stable);

    HandleRecorder recorder;
    LossReason loss;
    loss.hook(recorder);
    const tavim_events events = recorder.events();
    const tavim_open_options options = reconnectOptions();
    tavim_device* device = nullptr;
    const std::string address = "Serial://PORT=" + stable.string();
    ASSERT_EQ(tavim_open_ex(address.c_str(), &options, &events, &recorder, &device), TAVIM_OK) << tavim_last_error();
    first->send("00000001\n");
    ASSERT_TRUE(recorder.waitForData(1));

    fs::remove(stable);
    first->closeMaster();
    const std::string reason = loss.get();
    ASSERT_TRUE(waitForErrorChange(device, reason, 5s)) << "a try finds no port";

    auto second = std::make_unique<tavim::test::PtyDevice>();
    fs::create_symlink(second->path(), stable);
    ASSERT_TRUE(recorder.waitForRestored(1)) << tavim_device_error(device);
    second->send("00000002\n");
    ASSERT_TRUE(recorder.waitForData(2));
    EXPECT_EQ(recorder.order(), "dlrd");
    const std::vector<Bytes> data = recorder.data();
    EXPECT_EQ(data[1], (Bytes{0, 0, 0, 2}));
    ASSERT_EQ(tavim_send(device, reinterpret_cast<const uint8_t*>("\x01\x02"), 2), TAVIM_OK) << tavim_last_error();
    EXPECT_FALSE(second->receive(1).empty()) << "the send reaches the new port";
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
    fs::remove_all(dir);
}
#endif

}  // namespace

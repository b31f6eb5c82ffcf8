// tavim_open_ex's options through the shared library: each member's effect
// on a loopback TCP device, an older caller's smaller struct, and the values
// that are refused.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

tavim_open_options defaults() {
    tavim_open_options o;
    tavim_open_options_init(&o);
    return o;
}

// A queue-mode device opened with options on a loopback listener.
struct OptionsDevice {
    LoopbackListener listener;
    PeerLink peer;
    tavim_device* device = nullptr;
    int open(const tavim_open_options* options) {
        const int result = tavim_open_ex(listener.address().c_str(), options, nullptr, nullptr, &device);
        if (result == TAVIM_OK) peer = listener.accept();
        return result;
    }
    ~OptionsDevice() {
        if (device != nullptr) tavim_close(device);
    }
};

TEST(OpenOptions, InitSetsTheDocumentedDefaults) {
    tavim_open_options o;
    std::memset(&o, 0x7F, sizeof o);
    tavim_open_options_init(&o);
    EXPECT_EQ(o.size, static_cast<int>(sizeof o));
    EXPECT_EQ(o.flags, 0);
    EXPECT_EQ(o.connect_timeout_ms, 2000);
    EXPECT_EQ(o.send_timeout_ms, 5000);
    EXPECT_EQ(o.idle_ms, 500);
    EXPECT_EQ(o.queue_deliveries, TAVIM_QUEUE_DELIVERIES);
    EXPECT_EQ(o.queue_bytes, TAVIM_QUEUE_BYTES);
    EXPECT_EQ(o.keepalive_ms, 15000);
    EXPECT_EQ(o.spin_us, 500);
    tavim_open_options_init(nullptr);  // does nothing
}

TEST(OpenOptions, BadValuesAreRefusedNamingTheMember) {
    struct Case {
        const char* member;
        void (*set)(tavim_open_options&);
    };
    const Case cases[] = {
        {"size", [](tavim_open_options& o) { o.size = 0; }},
        {"size", [](tavim_open_options& o) { o.size = 4; }},
        {"size", [](tavim_open_options& o) { o.size = -1; }},
        {"flags", [](tavim_open_options& o) { o.flags = 1 << 30; }},
        {"connect_timeout_ms", [](tavim_open_options& o) { o.connect_timeout_ms = 0; }},
        {"connect_timeout_ms", [](tavim_open_options& o) { o.connect_timeout_ms = -5; }},
        {"connect_timeout_ms", [](tavim_open_options& o) { o.connect_timeout_ms = 600001; }},
        {"send_timeout_ms", [](tavim_open_options& o) { o.send_timeout_ms = 0; }},
        {"idle_ms", [](tavim_open_options& o) { o.idle_ms = -1; }},
        {"idle_ms", [](tavim_open_options& o) { o.idle_ms = 0; }},
        {"queue_deliveries", [](tavim_open_options& o) { o.queue_deliveries = 0; }},
        {"queue_deliveries", [](tavim_open_options& o) { o.queue_deliveries = (1 << 20) + 1; }},
        {"queue_bytes", [](tavim_open_options& o) { o.queue_bytes = 0; }},
        {"queue_bytes", [](tavim_open_options& o) { o.queue_bytes = -4096; }},
        {"keepalive_ms", [](tavim_open_options& o) { o.keepalive_ms = -1; }},
        {"keepalive_ms", [](tavim_open_options& o) { o.keepalive_ms = 999; }},
        {"keepalive_ms", [](tavim_open_options& o) { o.keepalive_ms = 600001; }},
        {"spin_us", [](tavim_open_options& o) { o.spin_us = -1; }},
        {"spin_us", [](tavim_open_options& o) { o.spin_us = 10001; }},
    };
    LoopbackListener listener;  // an open that got through would connect here
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        tavim_open_options o = defaults();
        c.set(o);
        tavim_device* device = reinterpret_cast<tavim_device*>(1);
        EXPECT_EQ(tavim_open_ex(listener.address().c_str(), &o, nullptr, nullptr, &device), TAVIM_E_ARGUMENT);
        EXPECT_EQ(device, nullptr);
        EXPECT_NE(std::string(tavim_last_error()).find(c.member), std::string::npos) << tavim_last_error();
    }
    EXPECT_FALSE(listener.waitPending(0ms));
    // The other arguments are checked as tavim_open checks them.
    tavim_open_options o = defaults();
    EXPECT_EQ(tavim_open_ex(nullptr, &o, nullptr, nullptr, nullptr), TAVIM_E_ARGUMENT);
}

TEST(OpenOptions, NullOptionsAndAnOlderSmallerStructTakeTheDefaults) {
    {
        OptionsDevice d;
        ASSERT_EQ(d.open(nullptr), TAVIM_OK) << tavim_last_error();
    }
    // A caller that knows the struct only up to idle_ms: what follows in its
    // memory is not read, so nonsense there does no harm.
    tavim_open_options o = defaults();
    o.size = static_cast<int>(offsetof(tavim_open_options, queue_deliveries));
    o.queue_deliveries = -7;
    o.queue_bytes = 0;
    o.keepalive_ms = -3;
    o.spin_us = -3;
    OptionsDevice d;
    ASSERT_EQ(d.open(&o), TAVIM_OK) << tavim_last_error();
    // The queue has its default bounds: a burst is all there, in order.
    Bytes burst;
    for (int i = 0; i < 50; ++i) burst.insert(burst.end(), {0xC0, 0x01, 0x03, 0xC4, 0x01, static_cast<uint8_t>(i)});
    ASSERT_TRUE(d.peer.send(burst));
    uint8_t buffer[16];
    for (int i = 0; i < 50; ++i) {
        int length = 0;
        ASSERT_EQ(tavim_receive(d.device, 5000, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
        ASSERT_EQ(length, 6);
        EXPECT_EQ(buffer[5], i);
    }
    // Only size and flags: the oldest struct there can be.
    tavim_open_options oldest = defaults();
    oldest.size = 2 * static_cast<int>(sizeof(int));
    oldest.connect_timeout_ms = 0;
    OptionsDevice d2;
    EXPECT_EQ(d2.open(&oldest), TAVIM_OK) << tavim_last_error();
}

// A message that ends in its C3 element (no payload) is whole only after the
// idle time: idle_ms sets it.
TEST(OpenOptions, IdleMsSetsWhenAMessageWithoutPayloadIsWhole) {
    const Bytes headerOnly = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00};
    uint8_t buffer[64];
    int length = 0;
    {
        tavim_open_options o = defaults();
        o.idle_ms = 20;
        OptionsDevice d;
        ASSERT_EQ(d.open(&o), TAVIM_OK) << tavim_last_error();
        ASSERT_TRUE(d.peer.send(headerOnly));
        // Long before the default 500 ms would have passed.
        ASSERT_EQ(tavim_receive(d.device, 400, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
        EXPECT_EQ(Bytes(buffer, buffer + length), headerOnly);
    }
    tavim_open_options o = defaults();
    o.idle_ms = 3000;
    OptionsDevice d;
    ASSERT_EQ(d.open(&o), TAVIM_OK) << tavim_last_error();
    ASSERT_TRUE(d.peer.send(headerOnly));
    EXPECT_EQ(tavim_receive(d.device, 1200, buffer, sizeof buffer, &length), TAVIM_E_TIMEOUT);
    ASSERT_EQ(tavim_receive(d.device, 10000, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(Bytes(buffer, buffer + length), headerOnly);
}

TEST(OpenOptions, SendTimeoutMsEndsASendThatMakesNoProgress) {
    tavim_open_options o = defaults();
    o.send_timeout_ms = 300;
    OptionsDevice d;  // its peer never reads
    ASSERT_EQ(d.open(&o), TAVIM_OK) << tavim_last_error();
    const Bytes chunk(1 << 20, 0x55);
    int result = TAVIM_OK;
    const auto start = Clock::now();
    while (result == TAVIM_OK && Clock::now() - start < 60s) {
        result = tavim_send(d.device, chunk.data(), static_cast<int>(chunk.size()));
    }
    ASSERT_EQ(result, TAVIM_E_TIMEOUT) << tavim_last_error();
    EXPECT_NE(std::string(tavim_last_error()).find("300 ms"), std::string::npos) << tavim_last_error();
    // Filling the buffers takes a moment; the default 5 s limit could not
    // have run out this soon.
    EXPECT_LT(Clock::now() - start, 4500ms);
}

#if !defined(_WIN32)
// A listener whose backlog is full: the kernel leaves a further connect
// unanswered, so only the connect limit ends it.
TEST(OpenOptions, ConnectTimeoutMsLimitsTheConnect) {
    LoopbackListener full(0);
    PeerLink first = tavim::test::PeerLink();
    {
        const int fd = tavim::test::peer_socket::openStream();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(full.port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        first = PeerLink(fd);
    }
    tavim_open_options o = defaults();
    o.connect_timeout_ms = 150;
    tavim_device* device = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(tavim_open_ex(full.address().c_str(), &o, nullptr, nullptr, &device), TAVIM_E_TIMEOUT)
        << tavim_last_error();
    EXPECT_EQ(device, nullptr);
    // Well before the default 2 s.
    EXPECT_LT(Clock::now() - start, 1500ms);
}

// How many bytes a peer can push (up to cap) before the device side stops
// taking them for a while: the socket buffers plus what the library holds.
std::size_t bytesTakenBeforeStall(const PeerLink& peer, std::size_t cap) {
    const Bytes chunk(64 * 1024, 0);
    std::vector<uint8_t> messages;
    // 1 KiB messages: C0 03, then a payload element of 1019 bytes.
    for (int i = 0; i < 64; ++i) {
        const uint8_t head[] = {0xC0, 0x01, 0x03, 0xC4, 0x82, 0x03, 0xFB};
        messages.insert(messages.end(), std::begin(head), std::end(head));
        messages.resize(messages.size() + 1019, 0x33);
    }
    std::size_t taken = 0, at = 0;
    while (taken < cap) {
        pollfd p{peer.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 500) <= 0) break;  // nothing taken for half a second
        const ssize_t n = ::send(peer.fd(), messages.data() + at, messages.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) continue;
        taken += static_cast<std::size_t>(n);
        at = (at + static_cast<std::size_t>(n)) % messages.size();
    }
    return taken;
}

// A queue bound below what arrives stops the reading (the peer is held by
// flow control); a large one lets far more in than the default would.
TEST(OpenOptions, QueueBoundsHoldThePeerWhereTheySay) {
    constexpr std::size_t kCap = 48u << 20;
    std::size_t small = 0, large = 0;
    {
        tavim_open_options o = defaults();
        o.queue_deliveries = 1;
        OptionsDevice d;
        ASSERT_EQ(d.open(&o), TAVIM_OK) << tavim_last_error();
        small = bytesTakenBeforeStall(d.peer, kCap);
    }
    {
        tavim_open_options o = defaults();
        o.queue_deliveries = 1 << 20;
        o.queue_bytes = 1 << 30;
        OptionsDevice d;
        ASSERT_EQ(d.open(&o), TAVIM_OK) << tavim_last_error();
        large = bytesTakenBeforeStall(d.peer, kCap);
    }
    // The socket buffers hold a few MiB at most; the default queue 4 MiB more.
    EXPECT_LT(small, 24u << 20);
    EXPECT_GE(large, kCap);
}
#endif

}  // namespace

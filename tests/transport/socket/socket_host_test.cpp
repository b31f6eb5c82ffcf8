// The TCP/IP transport as a host uses it: setAddress and openDevice on a
// loopback peer that the test plays as the device, callbacks through the C
// interface of libTAVIM.so.
#include <gtest/gtest.h>
#include <tavim/TAVIM.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_bytes.h"
#include "support/host_events.h"
#include "support/late_callbacks.h"
#include "support/loopback_peer.h"
#include "support/sorted.h"
#include "stream_bytes.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::HostEvents;
using tavim::test::hexOf;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using tavim::test::sorted;
using namespace tavim::test::stream;
using Kind = HostEvents::Kind;

constexpr auto kWait = 10s;

// A response: type 2, C1 1, C2 0x10, C3 0, payload AA BB.
const Bytes kResponse{0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0xAA, 0xBB};
// A notification without a payload element: it ends with its C3 element.
const Bytes kBare{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00};
// A notification with a long-form payload length (130 bytes).
const Bytes kLong = Bytes{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x02, 0xC2, 0x01, 0x30, 0xC4, 0x81, 0x82} + Bytes(130, 0x5C);

class SocketHost : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(listener.valid()); }
    void TearDown() override {
        closeDevice();
        setConnectionType(0);
        setAddress("");
    }
    // Opens with the given type and address and accepts the link at the peer.
    bool openWith(int type, const std::string& address) {
        setConnectionType(type);
        setAddress(address.c_str());
        openDevice();
        if (!events.waitForStates({1, 3}, kWait) || !isDeviceConnected()) return false;
        peer = listener.accept();
        return peer.valid();
    }
    bool open() { return openWith(1, listener.address()); }
    // Opening must fail: states 1 then 0, nothing connected.
    void expectOpenFails(const std::string& address) {
        events.clear();
        setAddress(address.c_str());
        openDevice();
        EXPECT_TRUE(events.waitForStates({1, 0}, kWait)) << address;
        EXPECT_FALSE(isDeviceConnected()) << address;
    }

    LoopbackListener listener;
    PeerLink peer;
    HostEvents events;
};

TEST_F(SocketHost, OpensByTheIPFormAndByConnectionTypeOne) {
    ASSERT_TRUE(openWith(0, listener.address()));
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
    closeDevice();
    EXPECT_TRUE(peer.waitClosed());
    events.clear();
    ASSERT_TRUE(openWith(1, "127.0.0.1:" + std::to_string(listener.port())));
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
}

TEST_F(SocketHost, AddressFormsThatReachThePeer) {
    const int port = listener.port();
    for (const std::string& address :
         {"ip://127.0.0.1:" + std::to_string(port) + "/x", "127.0.0.01:" + std::to_string(port),
          "127.0.0.1:" + std::to_string(port + 65536)}) {
        SCOPED_TRACE(address);
        events.clear();
        ASSERT_TRUE(openWith(1, address));
        closeDevice();
    }
}

TEST_F(SocketHost, OpensThatFail) {
    setConnectionType(1);
    const auto before = std::chrono::steady_clock::now();
    expectOpenFails("127.0.0.1:" + std::to_string(tavim::test::unusedLoopbackPort()));  // nothing listening
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    expectOpenFails("127.0.0.1:2147483648");  // the opener throws; the device object catches it
    expectOpenFails("127.0.0.1:");
    expectOpenFails("127.0.0");
    expectOpenFails("1234.0.0.1");
    expectOpenFails("127.0.0.1:" + std::to_string(listener.port()) + "X");
    expectOpenFails("127.0.0.1:" + std::to_string(listener.port()) + "/" + std::string(240, 'x'));
    std::thread dropper([&] { listener.accept().close(); });
    expectOpenFails(listener.address());  // the peer accepts and drops at once
    dropper.join();
}

struct ReceiveCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> messages;
    std::vector<Kind> kinds;  // of the records, in the order of messages
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class SocketHostReceive : public SocketHost, public testing::WithParamInterface<ReceiveCase> {};

TEST_P(SocketHostReceive, EachMessageReachesEveryCallback) {
    const ReceiveCase& c = GetParam();
    ASSERT_TRUE(open());
    for (const Bytes& chunk : c.chunks) ASSERT_TRUE(peer.send(chunk));
    const size_t n = c.messages.size();
    ASSERT_TRUE(events.waitForRecords(n, kWait));
    ASSERT_TRUE(events.waitForDataBytes(n, kWait));
    // Each message is delivered on a thread of its own: compare without order.
    std::vector<std::string> strings = events.dataStrings(), wantStrings;
    std::vector<Bytes> bytes = events.dataBytes(), wantBytes = c.messages;
    for (const Bytes& m : c.messages) wantStrings.push_back(hexOf(m));
    std::vector<std::pair<Bytes, Kind>> records, wantRecords;
    for (const auto& r : events.records())
        records.emplace_back(Bytes(r.record->messageBytes, r.record->messageBytes + r.record->messageLength), r.kind);
    for (size_t i = 0; i < n; ++i) wantRecords.emplace_back(c.messages[i], c.kinds[i]);
    EXPECT_EQ(sorted(strings), sorted(wantStrings));
    EXPECT_EQ(sorted(bytes), sorted(wantBytes));
    EXPECT_EQ(sorted(records), sorted(wantRecords));
}

const Bytes kFiller = Bytes{0xC0, 0x01, 0x03, 0xC4, 0x82, 0x1F, 0xF8} + Bytes(8184, 0x11);  // 8191 bytes

INSTANTIATE_TEST_SUITE_P(
    Streams, SocketHostReceive,
    testing::Values(
        ReceiveCase{"one_per_chunk", {kResponse, kLong}, {kResponse, kLong}, {Kind::Response, Kind::Notification}},
        ReceiveCase{"two_in_one_chunk", {kResponse + kResponse}, {kResponse, kResponse},
                    {Kind::Response, Kind::Response}},
        ReceiveCase{"split_across_chunks", {Bytes(kResponse.begin(), kResponse.begin() + 13),
                                            Bytes(kResponse.begin() + 13, kResponse.end())},
                    {kResponse}, {Kind::Response}},
        ReceiveCase{"noise_before_the_start", {Bytes{0x00, 0x7F, 0x13} + kResponse}, {kResponse}, {Kind::Response}},
        ReceiveCase{"long_form_length", {kLong}, {kLong}, {Kind::Notification}},
        ReceiveCase{"across_the_ring_end", {kFiller, kResponse}, {kFiller, kResponse},
                    {Kind::Notification, Kind::Response}},
        ReceiveCase{"payloadless_followed_at_once", {kBare + kResponse}, {kBare, kResponse},
                    {Kind::Notification, Kind::Response}}));

TEST_F(SocketHost, PayloadlessMessageAloneComesAfterTheStreamWasIdle) {
    ASSERT_TRUE(open());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send(kBare));
    ASSERT_TRUE(events.waitForRecords(1, kWait));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 450ms);
    EXPECT_EQ(events.dataStrings(), std::vector<std::string>{hexOf(kBare)});
    EXPECT_EQ(events.records().at(0).kind, Kind::Notification);
    EXPECT_EQ(events.records().at(0).record->headerC2, 0x20);
}

TEST_F(SocketHost, SendsTextBytesAndMessagesAsTheyAre) {
    ASSERT_TRUE(open());
    EXPECT_EQ(sendDataString("c00101c10101c4020a0B"), 0);
    const Bytes expectedText{0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC4, 0x02, 0x0A, 0x0B};
    EXPECT_EQ(peer.receive(expectedText.size()), expectedText);
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sendDataBytes(all.data(), static_cast<int>(all.size())), 0);
    EXPECT_EQ(peer.receive(all.size()), all);
    const uint8_t payload[] = {1, 2, 3};
    TAVIMMessageRecord* request = CreateTAVIMRequestMessage(1, 0x10, 0xC4, payload, 3);
    ASSERT_NE(request, nullptr);
    const Bytes built(request->messageBytes, request->messageBytes + request->messageLength);
    EXPECT_EQ(sendTAVIMMessage(request), 0);
    ReleaseTAVIMMessage(request);
    EXPECT_EQ(peer.receive(built.size()), built);
}

TEST_F(SocketHost, PeerGoingAwayGivesOneDisconnect) {
    ASSERT_TRUE(open());
    peer.close();
    ASSERT_TRUE(events.waitForStates({1, 3, 0}, kWait));
    // The 0 comes first; the connection is released right after it.
    ASSERT_TRUE(events.waitFor([] { return !isDeviceConnected(); }, kWait));
    EXPECT_EQ(sendDataString("01"), 5);
    closeDevice();  // the connection is gone already: nothing more is reported
    // A marker open shows that no second 0 came in between.
    ASSERT_TRUE(open());
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 0, 1, 3}));
}

TEST_F(SocketHost, CloseFromInsideTheLostLinkReport) {
    std::atomic<int> closedInside{0};
    events.onState([&](int state) {
        if (state != 0) return;
        closeDevice();
        ++closedInside;
    });
    ASSERT_TRUE(open());
    peer.close();
    ASSERT_TRUE(events.waitFor([&] { return closedInside.load() == 1; }, kWait));
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 0}));
    EXPECT_FALSE(isDeviceConnected());
}

TEST_F(SocketHost, CloseFromInsideTheDataCallback) {
    std::atomic<int> closedInside{0};
    events.onDataString([&](const char*) {
        closeDevice();
        ++closedInside;
    });
    ASSERT_TRUE(open());
    ASSERT_TRUE(peer.send(kResponse));
    ASSERT_TRUE(events.waitFor([&] { return closedInside.load() == 1; }, kWait));
    EXPECT_TRUE(events.waitForStates({1, 3, 4, 0}, kWait));
    // The close ends the delivery: its later callbacks are skipped.
    EXPECT_TRUE(events.records().empty());
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_FALSE(isDeviceConnected());
}

// ---- sends a peer does not take, and closes they must not hold up ----

// More than the loopback buffers of both ends hold, many times over.
const Bytes& flood() {
    static const Bytes bytes(32u << 20, 0x5A);
    return bytes;
}
int sendFlood() { return sendDataBytes(flood().data(), static_cast<int>(flood().size())); }

TEST_F(SocketHost, SendToAPeerThatStopsReadingFailsWithinItsLimitAndTheLinkIsLost) {
    ASSERT_TRUE(open());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sendFlood(), 128);
    // The limit (5 s) counts from the last bytes taken; the peer's system
    // may take one more piece once it compacts its full receive buffer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The peer holds a torn message: the link counts as lost, once.
    EXPECT_TRUE(events.waitForStates({1, 3, 0}, kWait));
    EXPECT_TRUE(events.waitFor([] { return !isDeviceConnected(); }, kWait));
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 0}));
}

TEST_F(SocketHost, ASendStuckOnAPeerThatStopsReadingHoldsUpNoClose) {
    // First the peer ends its sending side (the link is lost while the send
    // is stuck), then the host closes; each time the device opens again.
    for (const bool byHost : {false, true}) {
        SCOPED_TRACE(byHost ? "closed by the host" : "the peer shut its sending side");
        events.clear();
        ASSERT_TRUE(open());
        auto sending = std::async(std::launch::async, sendFlood);
        ASSERT_TRUE(peer.waitForBytes(kWait));  // under way, and it cannot finish
        if (byHost) {
            const auto started = std::chrono::steady_clock::now();
            closeDevice();
            // Well before the send's own 5 s limit.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
            EXPECT_EQ(events.states(), (std::vector<int>{1, 3, 4, 0}));
        } else {
            peer.shutdownSending();
            EXPECT_TRUE(events.waitForStates({1, 3, 0}, kWait));
            EXPECT_TRUE(events.waitFor([] { return !isDeviceConnected(); }, 2s));
        }
        ASSERT_EQ(sending.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(sending.get(), 128);
        peer = PeerLink();
    }
}

// ---- what a close promises about callbacks ----

TEST_F(SocketHost, NoCallbackRunsAfterCloseReturnsWhileMessagesStream) {
    tavim::test::LateCallbacks late(events);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        events.clear();
        late.reopened();
        ASSERT_TRUE(open());
        std::atomic<bool> stop{false};
        std::thread streamer([&] {
            while (!stop && peer.send(kResponse)) {
            }
        });
        EXPECT_TRUE(events.waitForDataBytes(5, kWait));
        closeDevice();
        late.closeReturned();
        EXPECT_FALSE(late.anyWithin(20ms));
        stop = true;
        peer.shutdownSending();  // ends a send blocked on the closed link
        streamer.join();
        peer.close();
    }
    EXPECT_EQ(late.count(), 0);
}

// ---- bytes that come before the host could be told ----

TEST_F(SocketHost, AGreetingSentAtOnceOnAcceptIsDeliveredAfterTheConnect) {
    std::thread greeter([&] {
        peer = listener.accept();
        peer.send(kResponse);
    });
    setConnectionType(1);
    setAddress(listener.address().c_str());
    openDevice();
    greeter.join();
    ASSERT_TRUE(events.waitForRecords(1, kWait));
    EXPECT_EQ(events.dataStrings(), std::vector<std::string>{hexOf(kResponse)});
    // The host hears of the connection first, then of the greeting.
    const std::vector<HostEvents::Event> seen = events.events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, Kind::State);
    EXPECT_EQ(seen[1].kind, Kind::State);
    EXPECT_EQ(seen[2].kind, Kind::DataString);
    EXPECT_EQ(events.states(), (std::vector<int>{1, 3}));
}

TEST_F(SocketHost, ManyMessagesInRandomChunksArriveOnceEach) {
    // Each message has a thread of its own, which the sanitizers start far
    // slower on a loaded machine (100 s seen under TSan at load 20): the wait
    // has no limit on the whole, it fails when a twentieth of the stream
    // does not come within kStepLimit.
    constexpr uint32_t kCount = 20000;
    constexpr auto kStepLimit = 60s;
    ASSERT_TRUE(open());
    std::mt19937 random(99);
    Bytes stream;
    std::vector<std::string> sent;
    for (uint32_t n = 0; n < kCount; ++n) {
        Bytes m{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x00};
        for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(n >> shift));
        m.resize(m.size() + random() % 30, static_cast<uint8_t>(random()));
        m[10] = static_cast<uint8_t>(m.size() - 11);
        stream.insert(stream.end(), m.begin(), m.end());
        sent.push_back(hexOf(m));
    }
    std::thread writer([&] {
        std::mt19937 sizes(3);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(1 + sizes() % 5000));
            if (!peer.send(stream.data() + at, n)) return;
            at += n;
        }
    });
    bool all = true;
    for (uint32_t step = 1; step <= 20 && all; ++step) all = events.waitForRecords(kCount * step / 20, kStepLimit);
    writer.join();
    ASSERT_TRUE(all) << events.records().size();
    auto got = events.dataStrings();
    EXPECT_EQ(got.size(), kCount);
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(got == sent);
}

}  // namespace

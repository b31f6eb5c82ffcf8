// SocketConnection against loopback peers that the tests run, through the
// iConnection interface as the device object uses it.
#include "transport/socket/socket_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback_peer.h"
#include "support/sorted.h"
#include "transport/socket/connection_events.h"
#include "transport/socket/delivery_gate.h"
#include "transport/socket/socket_users.h"
#include "transport/transports.h"
#include "stream_bytes.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::events;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using tavim::test::sorted;
using namespace tavim::test::stream;




// Fills the one %ld of the pattern. snprintf stops at 127 characters plus the ending zero, so a
// longer result would be cut, not overflow.
std::string withPort(const char* pattern, long port) {
    char text[128];
    std::snprintf(text, sizeof(text), pattern, port);
    return text;
}

// Gives a test its own listener, the host side of a link and the peer side. A test that calls
// open() gets both ends joined. Opening calls createSocketConnection directly in tests that need
// an address refused, other options or a peer running on its own thread.
class SocketConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorder behind events() is shared by the tests, so whatever an earlier test
        // recorded or installed must go before this one starts.
        events().reset();
        ASSERT_TRUE(listener.valid());
    }
    void TearDown() override {
        // The pointer is null when a test released the connection to delete it itself, or when the
        // open failed.
        if (connection) connection->close();
        connection.reset();
        // Counted after the connection is destroyed: a test that leaves a connection behind, or an
        // open that failed without giving back its place, shows up here.
        EXPECT_EQ(tavim::socketUserCount(), 0);
    }

    // Opens the connection with the callbacks and accepts it at the peer.
    void open(const std::string& address) {
        tavim::OpenOptions options;
        options.callbacks = events().callbacks();
        // The open can finish before accept() is called, on the same thread, because the system
        // completes the TCP handshake for a listening socket and queues the link until it is
        // accepted.
        connection.reset(tavim::createSocketConnection(address.c_str(), options));
        ASSERT_NE(connection, nullptr) << address;
        peer = listener.accept();
        ASSERT_TRUE(peer.valid());
    }
    void open() { open(listener.address()); }

    LoopbackListener listener;
    std::unique_ptr<iConnection> connection;
    PeerLink peer;
};

TEST_F(SocketConnectionTest, OpensAndDescribesItself) {
    // The text after the port, with its space, plays no part in reaching the peer but must come
    // back unchanged from getAddress.
    const std::string address = listener.address() + "/station 7";
    open(address);
    EXPECT_STREQ(connection->getAddress(), address.c_str());
    // Writes the first two characters as ip, so the address has to match even when the prefix
    // differs in case.
    EXPECT_TRUE(connection->matchesAddress(("ip" + address.substr(2)).c_str()));
    EXPECT_EQ(connection->getTransportValue(), 30000);
    DeviceInfo info{};
    EXPECT_EQ(connection->getDeviceInfo(&info), -1);
    DeviceDetails details{};
    EXPECT_EQ(connection->getDeviceDetails(&details), TAVIM_STATUS_NOT_PROVIDED);
    EXPECT_EQ(tavim::socketUserCount(), 1);
}

// The parts of the host may carry leading zeros and are read as octal, where 01 and 001 are still
// 1. The port keeps its low 16 bits: for port 50000 the text 115536 (50000 + 65536) and the text
// 246608 (50000 + 3 * 65536) both lead back to 50000. What follows a semicolon is ignored.
TEST_F(SocketConnectionTest, AddressFormsThatReachTheSamePeer) {
    const long port = listener.port();
    for (const std::string& address :
         {withPort("ip://127.0.0.1:%ld;x", port), withPort("IP://127.0.0.01:%ld", port),
          withPort("IP://127.000.000.001:%ld", port), withPort("IP://127.0.0.1:%ld", port + 65536),
          withPort("IP://127.0.0.1:%ld", port + 3 * 65536)}) {
        std::unique_ptr<iConnection> c(tavim::createSocketConnection(address.c_str()));
        ASSERT_NE(c, nullptr) << address;
        // Takes the link of this round out of the listener's queue, so the next round cannot pass
        // on a link left over from this one.
        EXPECT_TRUE(listener.accept().valid()) << address;
        // The address is kept as it was given, not rewritten with the port or host that it was
        // resolved to.
        EXPECT_STREQ(c->getAddress(), address.c_str());
        c->close();
    }
}

TEST_F(SocketConnectionTest, RefusedAddresses) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(tavim::createSocketConnection(withPort("IP://127.0.0.1:%ld", tavim::test::unusedLoopbackPort()).c_str()),
              nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);  // within the connect time limit
    // 256 is one more than a part of the address can hold.
    EXPECT_EQ(tavim::createSocketConnection(withPort("IP://127.0.0.256:%ld", listener.port()).c_str()), nullptr);
    // A part with a leading 0 is octal, where 8 is no digit: no address at all.
    EXPECT_EQ(tavim::createSocketConnection(withPort("IP://127.0.0.08:%ld", listener.port()).c_str()), nullptr);
    // A colon after the port makes the address invalid, while a semicolon or a slash there is
    // accepted.
    EXPECT_EQ(tavim::createSocketConnection(withPort("IP://127.0.0.1:%ld:", listener.port()).c_str()), nullptr);
    EXPECT_EQ(tavim::createSocketConnection(nullptr), nullptr);
    // One more than the largest 32-bit signed value: this throws instead of returning null. Ports
    // above 65535 but within that range are reduced to 16 bits instead, so a caller has to be
    // ready for both kinds of failure.
    EXPECT_THROW(tavim::createSocketConnection("IP://127.0.0.1:2147483648"), std::out_of_range);
    // The failed opens, the one that threw included, must leave no user counted.
    EXPECT_EQ(tavim::socketUserCount(), 0);
}

// Checks both sides of the limit: 255 characters, which take 256 bytes with the ending zero, are
// accepted and come back whole, and one more character makes the open fail rather than cut the
// address.
TEST_F(SocketConnectionTest, AddressLongerThanTheFieldIsRefused) {
    std::string longest = listener.address() + "/";
    // Pads to exactly 255: a start of 21 characters, for example, gets 234 x's.
    longest.append(255 - longest.size(), 'x');
    ASSERT_EQ(longest.size(), 255u);
    std::unique_ptr<iConnection> c(tavim::createSocketConnection(longest.c_str()));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getAddress(), longest.c_str());
    c->close();
    EXPECT_EQ(tavim::createSocketConnection((longest + "x").c_str()), nullptr);
}

// A peer that accepts and drops the link within the settle time is no
// device, also when it sent something first: the open fails and nothing it
// sent is delivered (the reader must stay free to see the end meanwhile).
TEST_F(SocketConnectionTest, PeerThatDropsAtOnceFailsTheOpen) {
    // The third case is the subtle one: the end of the stream would normally complete a message
    // without payload and deliver it, but here the end also fails the open, so it must not be
    // delivered. The last case sends over seven times what kFiller takes, so the reader has to go
    // on emptying its buffer to reach the end.
    const struct {
        const char* name;
        Bytes sent;
    } cases[] = {
        {"nothing", {}},
        {"one message", payloadMessage(3)},
        {"a message the end completes", kNoPayload},
        {"60 KiB of messages", [] {
             Bytes many;
             while (many.size() < 60 * 1024) many = many + payloadMessage(200, 0x22);
             return many;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events().reset();
        // The peer needs its own thread because createSocketConnection blocks through the settle
        // time, and the accept and the drop have to happen within it.
        std::thread dropper([&] {
            PeerLink link = listener.accept();
            if (!c.sent.empty()) link.send(c.sent);
            link.close();
        });
        tavim::OpenOptions options;
        // With deliveries in order, messages have to wait for one another, which must not keep the
        // reader from noticing the end of the link.
        options.inOrderDelivery = true;
        options.callbacks = events().callbacks();
        EXPECT_EQ(tavim::createSocketConnection(listener.address().c_str(), options), nullptr);
        // Joined before the next round, since the thread uses the listener and this round's case
        // by reference.
        dropper.join();
        EXPECT_TRUE(events().frames().empty());
    }
}

// A peer that talks as soon as it accepts, while the open still waits to see
// the link kept: every message reaches the callback given with the open, once
// (in order when delivered in order), in either delivery mode.
TEST_F(SocketConnectionTest, MessagesSentAtTheAcceptReachTheCallbackGivenWithTheOpen) {
    for (const bool inOrder : {false, true}) {
        SCOPED_TRACE(inOrder ? "in order" : "a thread per message");
        events().reset();
        std::vector<Bytes> sent;
        Bytes stream;
        for (uint8_t n = 0; n < 20; ++n) {
            // The number n fills the payload, so the 20 messages differ and a lost or doubled one
            // changes the comparison.
            sent.push_back(payloadMessage(3, n));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
        // Hands the link from the thread to the test, so that it stays open after the thread ends
        // and the open does not see a peer that dropped.
        std::promise<PeerLink> accepted;
        std::thread talker([&] {
            PeerLink link = listener.accept();
            link.send(stream);
            accepted.set_value(std::move(link));
        });
        tavim::OpenOptions options;
        options.inOrderDelivery = inOrder;
        options.callbacks = events().callbacks();
        connection.reset(tavim::createSocketConnection(listener.address().c_str(), options));
        // Joined before the assertion below, which leaves the test on failure: destroying a thread
        // that is still joinable ends the process. After the join the future is also ready, so
        // get() does not block.
        talker.join();
        ASSERT_NE(connection, nullptr);
        peer = accepted.get_future().get();
        ASSERT_TRUE(events().waitFrames(sent.size()));
        // Only delivery in order promises the sequence; with a thread per message both sides are
        // sorted first.
        EXPECT_EQ(inOrder ? events().frames() : sorted(events().frames()), inOrder ? sent : sorted(sent));
        connection->close();
        connection.reset();
    }
}

// One stream and what must come out of it. The name becomes part of the test's name, where only
// letters, digits and underscores are allowed.
struct StreamCase {
    const char* name;
    // Sent with one call each. TCP keeps no borders between sends, so the reader may still see
    // chunks joined or split further.
    std::vector<Bytes> chunks;
    std::vector<Bytes> expected;
};

class SocketStreamCases : public SocketConnectionTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SocketStreamCases, DeliversEachMessage) {
    open();
    for (const Bytes& chunk : GetParam().chunks) ASSERT_TRUE(peer.send(chunk));
    const auto& expected = GetParam().expected;
    ASSERT_TRUE(events().waitFrames(expected.size()));
    // Each message has a delivery thread of its own: the order is not kept.
    EXPECT_EQ(sorted(events().frames()), sorted(expected));
}

const Bytes kFiller = payloadMessage(8183, 0x11);  // 8190 bytes: the next message crosses the ring's end
// Longer by itself than the stretch kFiller fills, so it runs past the ring's end wherever it
// starts.
const Bytes kPayload8200 = payloadMessage(8200, 0x12);
const Bytes kOneMiB = messageOfSize(1024 * 1024, 0x13);  // the longest message delivered
// Twice the longest length delivered. Its payload is really sent, so the reader has to get past
// all of it to find the message that follows.
const Bytes kAnnouncesTwoMiB = payloadMessage(2 * 1024 * 1024, 0x14);

// SplitAcrossChunks cuts between the C4 tag and its length. In the long form 0x81 says that one
// length byte follows, so 0x81 0x03 announces the three bytes AA BB CC and the message has 9
// bytes. In AcrossTheRingEnd that message takes stream positions 8190 to 8198, cut after four
// bytes, so its tag and its length arrive apart and around the ring's end. The cases with a
// message too long to deliver end with a short one, which shows that the reader found its place
// again.
INSTANTIATE_TEST_SUITE_P(
    Streams, SocketStreamCases,
    ::testing::Values(StreamCase{"OnePerChunk", {kMessage, kMessage}, {kMessage, kMessage}},
                      StreamCase{"TwoInOneChunk", {kMessage + kMessage}, {kMessage, kMessage}},
                      StreamCase{"SplitAcrossChunks", {{0xC0, 0x01, 0x02, 0xC4}, {0x02, 0xAA, 0xBB}}, {kMessage}},
                      StreamCase{"NoiseBeforeStart", {Bytes{0x00, 0x13, 0x37} + kMessage}, {kMessage}},
                      StreamCase{"LongFormLength",
                                 {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}},
                                 {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}}},
                      StreamCase{"AcrossTheRingEnd",
                                 {kFiller, {0xC0, 0x01, 0x02, 0xC4}, {0x81, 0x03, 0xAA, 0xBB, 0xCC}},
                                 {kFiller, {0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}}},
                      StreamCase{"NoPayloadFollowedAtOnce", {kNoPayload + kMessage}, {kNoPayload, kMessage}},
                      StreamCase{"Payload8200", {kPayload8200, kMessage}, {kPayload8200, kMessage}},
                      StreamCase{"OneMiB", {kOneMiB + kMessage}, {kOneMiB, kMessage}},
                      StreamCase{"AnnouncesTwoMiBIsDropped", {kAnnouncesTwoMiB, kMessage}, {kMessage}},
                      // Skipped whole, however many C0 bytes the payload holds.
                      StreamCase{"BinaryPayloadOneMiBPlusOneIsSkipped",
                                 {binaryPayloadMessage(1024 * 1024 + 1) + kMarker}, {kMarker}},
                      StreamCase{"BinaryPayloadFourMiBIsSkipped",
                                 {binaryPayloadMessage(4 * 1024 * 1024), kMarker}, {kMarker}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST_F(SocketConnectionTest, LongMessagesInRandomChunks) {
    open();
    const Bytes stream = kMessage + kPayload8200 + kAnnouncesTwoMiB + kOneMiB + kMessage + kPayload8200;
    std::thread writer([&] {
        // The fixed seed gives the same chunk sizes in each run, from 1 to 20000 bytes, with the
        // last chunk cut to what is left.
        std::mt19937 sizes(11);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(1 + sizes() % 20000));
            if (!peer.send(stream.data() + at, n)) return;
            at += n;
        }
    });
    // The result is kept and checked only after the join, because a failed assertion would
    // otherwise leave the test with the writer still joinable.
    const bool all = events().waitFrames(5, 30s);
    writer.join();
    ASSERT_TRUE(all) << events().frames().size() << " of 5";
    const std::vector<Bytes> want{kMessage, kPayload8200, kOneMiB, kMessage, kPayload8200};
    // Compared inside EXPECT_TRUE, which keeps a failure from printing megabytes of message bytes.
    EXPECT_TRUE(sorted(events().frames()) == sorted(want));  // the one announcing 2 MiB is gone, nothing else
}

// After a C3 element a payload element may still follow, so the message counts as complete only
// once the stream has been idle for a while. The clock starts before the send, so the measured
// time cannot come out shorter than the real wait.
TEST_F(SocketConnectionTest, MessageEndingInC3WaitsForTheIdleStream) {
    open();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send(kNoPayload));
    ASSERT_TRUE(events().waitFrames(1));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 450ms);
    EXPECT_EQ(events().frames(), std::vector<Bytes>{kNoPayload});
}

TEST_F(SocketConnectionTest, SendsBytesAsTheyAre) {
    open();
    Bytes big(100000);
    // As 31 is odd, the pattern takes all 256 byte values before it repeats (i = 8 gives 255, i =
    // 9 gives 30), so zero bytes and the bytes used as tags are sent too, outside any message.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(connection->sendData(kMessage.data(), static_cast<int>(kMessage.size()), 0), 0);
    EXPECT_EQ(connection->sendData(big.data(), static_cast<int>(big.size()), 0), 0);
    // Both sends must arrive back to back and in order, with nothing added between them.
    EXPECT_EQ(peer.receive(kMessage.size() + big.size()), kMessage + big);
    // A null buffer and a length of 0 are refused with an error although the link is open; 0 bytes
    // do not count as a successful send.
    EXPECT_EQ(connection->sendData(nullptr, 3, 0), TAVIM_STATUS_FAILED);
    EXPECT_EQ(connection->sendData(kMessage.data(), 0, 0), TAVIM_STATUS_FAILED);
}

TEST_F(SocketConnectionTest, AMessageWithoutPayloadAtTheStreamsEndComesBeforeTheLoss) {
    open();
    ASSERT_TRUE(peer.send(kNoPayload));
    peer.close();
    ASSERT_TRUE(events().waitLost());
    // Read without another wait once the loss was reported: the message, completed by the end of
    // the stream instead of by idle time, must have been delivered before that report.
    EXPECT_EQ(events().frames(), std::vector<Bytes>{kNoPayload});
}

TEST_F(SocketConnectionTest, PeerClosingGivesExactlyOneReport) {
    open();
    peer.close();
    ASSERT_TRUE(events().waitLost());
    EXPECT_EQ(events().lostAddresses(), std::vector<std::string>{listener.address()});
    EXPECT_EQ(events().lostReasons(), std::vector<int>{1});
    // A send now fails or goes nowhere, but never breaks anything.
    const int result = connection->sendData(kMessage.data(), static_cast<int>(kMessage.size()), 0);
    // Both results are possible because TCP can accept bytes locally before it learns that the
    // other end is gone.
    EXPECT_TRUE(result == 0 || result == TAVIM_STATUS_FAILED);
    connection->close();  // the reader has ended: this returns
    // Closing after the loss must not report it a second time.
    EXPECT_EQ(events().lostReports(), 1);
}

TEST_F(SocketConnectionTest, CloseAndDeleteFromInsideTheLostLinkReport) {
    open();
    // Gives up ownership, since the callback deletes the object; TearDown would otherwise delete
    // it again.
    iConnection* owned = connection.release();
    std::atomic<bool> closed{false};
    // The close runs inside the connection's own report, so it must not wait for that report to
    // finish, and the code that made the report must not touch the object after the callback
    // returns.
    events().whenLost([&] {
        owned->close();
        delete owned;
        closed = true;
    });
    peer.close();
    ASSERT_TRUE(events().waitLost());
    // Relies on waitLost returning only after the handler has run, which also keeps the captured
    // locals alive for long enough.
    EXPECT_TRUE(closed);
    EXPECT_EQ(tavim::socketUserCount(), 0);
}

TEST_F(SocketConnectionTest, CloseAndDeleteFromInsideADataCallback) {
    open();
    iConnection* owned = connection.release();
    // Here the delivery itself destroys the connection: the close has to wait for other deliveries
    // but not for the one it is called from, or it would never return.
    events().whenFrame([owned](iConnection* source) {
        EXPECT_EQ(source, owned);
        owned->close();
        delete owned;
    });
    ASSERT_TRUE(peer.send(kMessage));
    ASSERT_TRUE(events().waitFrames(1));
    EXPECT_EQ(tavim::socketUserCount(), 0);
    EXPECT_TRUE(peer.waitClosed());
    // A link closed by the host's own side is not reported as lost.
    EXPECT_EQ(events().lostReports(), 0);
}

TEST_F(SocketConnectionTest, ReconnectKeepsTheCallbacks) {
    open();
    // Works on the same object: the old link is dropped, a new one is opened to the same address,
    // and neither step counts as a loss.
    ASSERT_EQ(connection->reconnect(), 0);
    EXPECT_TRUE(peer.waitClosed());  // the first link was closed
    PeerLink second = listener.accept();
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(second.send(kMessage));
    ASSERT_TRUE(events().waitFrames(1));
    EXPECT_EQ(events().frames(), std::vector<Bytes>{kMessage});
    EXPECT_EQ(events().lostReports(), 0);

    // With nobody listening the reconnect fails after the old link was given up, so the connection
    // stays closed and a send gets the not-open status rather than the general failure.
    listener.close();
    EXPECT_EQ(connection->reconnect(), TAVIM_STATUS_RECONNECT_FAILED);
    EXPECT_EQ(connection->sendData(kMessage.data(), static_cast<int>(kMessage.size()), 0), TAVIM_STATUS_NOT_OPEN);
    EXPECT_EQ(events().lostReports(), 0);
}

TEST_F(SocketConnectionTest, ClosingWithAMessageHalfReceived) {
    for (int i = 0; i < 5; ++i) {
        open();
        // The length announces five payload bytes and one is sent, so the message stays incomplete
        // in the queue when the close comes.
        ASSERT_TRUE(peer.send({0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA}));  // schedules the idle pass
        connection->close();
        connection.reset();  // a pending pass must not run on the destroyed queue
    }
    EXPECT_TRUE(events().frames().empty());
}

// The close must free a send that is blocked in another thread; otherwise the join below would not
// return.
TEST_F(SocketConnectionTest, CloseWhileAnotherThreadSends) {
    open();
    std::atomic<bool> started{false};
    std::thread sender([&] {
        // 200 blocks of 64 KiB come to 12.5 MiB.
        const Bytes block(64 * 1024, 0x42);  // the peer reads nothing: the send blocks at some point
        for (int i = 0; i < 200; ++i) {
            // Set before the send, so the close may come before, during or between sends; the
            // sender stops at the first one that fails.
            started = true;
            const int result = connection->sendData(block.data(), static_cast<int>(block.size()), 0);
            if (result != 0) break;
        }
    });
    while (!started) std::this_thread::yield();
    connection->close();
    sender.join();
    EXPECT_EQ(connection->sendData(kMessage.data(), static_cast<int>(kMessage.size()), 0), TAVIM_STATUS_NOT_OPEN);
}

// Host callbacks that do not return until the test lets them.
struct BlockedCallbacks {
    std::atomic<int> inside{0};
    // The highest value that inside reached, to be compared with the limit on deliveries.
    std::atomic<int> mostInside{0};
    std::promise<void> release;
    // Shared, so that one set_value lets all waiting callbacks go and later ones pass without
    // stopping. It is initialised from release and has to be declared after it.
    std::shared_future<void> released = release.get_future().share();

    // The handler holds a pointer to this object, which therefore has to outlive the deliveries.
    void install() {
        events().whenFrame([this](iConnection*) {
            const int now = ++inside;
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen: with now at 5, finding 4 there tries again, while finding 6 ends the loop
            // because the maximum is already higher.
            for (int seen = mostInside; now > seen && !mostInside.compare_exchange_weak(seen, now);) {
            }
            released.wait();
            --inside;
        });
    }
    // Polls for up to 10 s and returns whether at least count callbacks are held at the end.
    bool waitInside(int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (inside < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return inside >= count;
    }
};

Bytes burstOf(int count) {
    Bytes burst;
    for (int i = 0; i < count; ++i) burst.insert(burst.end(), kMessage.begin(), kMessage.end());
    return burst;
}

TEST_F(SocketConnectionTest, ABurstRunsABoundedNumberOfDeliveriesAndLosesNone) {
    constexpr int kLimit = tavim::DeliveryGate::kMaxInFlight;
    open();
    BlockedCallbacks blocked;
    blocked.install();
    // The first third fills the places and blocks there; the rest has to wait until places come
    // free, and must still be delivered.
    ASSERT_TRUE(peer.send(burstOf(3 * kLimit)));
    ASSERT_TRUE(blocked.waitInside(kLimit));
    // Relies on a frame being recorded after its handler returns, so blocked deliveries leave the
    // list empty.
    EXPECT_TRUE(events().frames().empty());
    blocked.release.set_value();
    ASSERT_TRUE(events().waitFrames(3 * kLimit));
    EXPECT_EQ(events().frames().size(), static_cast<size_t>(3 * kLimit));
    EXPECT_LE(blocked.mostInside.load(), kLimit);
}

TEST_F(SocketConnectionTest, CloseEndsAReaderWaitingForAFreeDeliveryAndWaitsForTheDeliveries) {
    constexpr int kLimit = tavim::DeliveryGate::kMaxInFlight;
    open();
    BlockedCallbacks blocked;
    blocked.install();
    ASSERT_TRUE(peer.send(burstOf(2 * kLimit)));
    ASSERT_TRUE(blocked.waitInside(kLimit));
    // The close runs on its own thread because it is expected to block until the callbacks are
    // released, which this thread does.
    auto closing = std::async(std::launch::async, [&] { connection->close(); });
    // The deliveries in progress hold the close; the reader waiting for a
    // free place does not.
    const bool heldByCallbacks = closing.wait_for(200ms) == std::future_status::timeout;
    // Released before anything is checked, so a failed expectation cannot leave the callbacks and
    // the close waiting for each other.
    blocked.release.set_value();
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    closing.wait();
    EXPECT_TRUE(heldByCallbacks);
    EXPECT_TRUE(closed);
    // Once close has returned nothing more arrives: exactly the ones that
    // were handed over.
    EXPECT_EQ(blocked.inside.load(), 0);
    // Twice the limit was sent; the half that found no free place is dropped by the close.
    EXPECT_EQ(events().frames().size(), static_cast<size_t>(kLimit));
}

TEST_F(SocketConnectionTest, HundredThousandMessagesInRandomChunks) {
    // A thread per delivery: under the sanitizers on a loaded machine the
    // threads take minutes, so the wait has no limit on the whole: it fails
    // when a twentieth of the stream does not come within kStepLimit (ctest
    // stops the test at 300 s).
    constexpr auto kStepLimit = 60s;
    open();
#if defined(_WIN32) || defined(__SANITIZE_THREAD__)
    // Under Wine every delivery's thread start costs about a millisecond, and
    // under TSan on a loaded machine several (100,000 took 293 s at load 45,
    // against ctest's 300 s), so these runs stream fewer messages; they still
    // wrap the ring often.
    constexpr uint32_t kCount = 20000;
#else
    constexpr uint32_t kCount = 100000;
#endif
    std::mt19937 random(20240605);
    std::vector<Bytes> sent;
    Bytes stream;
    sent.reserve(kCount);
    for (uint32_t n = 0; n < kCount; ++n) {
        // The payload starts with the message's number, high byte first, which makes each message
        // unique and lets the sort below restore the order of sending.
        Bytes payload{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n)};
        // Adds 0 to 39 filler bytes to the four of the number. The payload has 43 bytes at most,
        // so its length fits the single length byte written below.
        payload.resize(4 + random() % 40, static_cast<uint8_t>(random()));
        Bytes m{0xC0, 0x01, 0x02, 0xC4, static_cast<uint8_t>(payload.size())};
        m.insert(m.end(), payload.begin(), payload.end());
        stream.insert(stream.end(), m.begin(), m.end());
        sent.push_back(std::move(m));
    }
    std::thread writer([&] {
        std::mt19937 sizes(7);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(1 + sizes() % 3000));
            if (!peer.send(stream.data() + at, n)) return;
            at += n;
        }
    });
    bool all = true;
    // Waits in 20 steps, each with its own limit: with 100,000 messages the first step asks for
    // 5,000, the next for 10,000.
    for (uint32_t step = 1; step <= 20 && all; ++step) all = events().waitFrames(kCount * step / 20, kStepLimit);
    writer.join();
    ASSERT_TRUE(all) << events().frames().size() << " of " << kCount;
    auto got = events().frames();
    EXPECT_EQ(got.size(), kCount);  // none doubled
    // Bytes 5 to 8 hold the number, after the five bytes of header and length. With the high byte
    // first, comparing bytes gives numeric order: 300 is 00 00 01 2C and comes after 255, 00 00 00
    // FF. The list sent is already in that order.
    std::sort(got.begin(), got.end(), [](const Bytes& a, const Bytes& b) {
        return std::lexicographical_compare(a.begin() + 5, a.begin() + 9, b.begin() + 5, b.begin() + 9);
    });
    EXPECT_TRUE(got == sent);  // none lost or changed
}

}  // namespace

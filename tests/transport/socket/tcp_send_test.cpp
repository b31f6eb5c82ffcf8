// TcpSocket::sendAll against loopback peers: the send limit counts time in
// which the peer takes nothing, a close ends a send as closed, and a peer
// that hung up ends it as ended, with the system's own message. And receive
// with its time up, and a quiet link with keepalive set.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using tavim::platform::Fault;
using tavim::platform::TcpSocket;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

struct Linked {
    LoopbackListener listener;
    TcpSocket socket;
    PeerLink peer;
    bool connect() {
        if (!listener.valid() ||
            !socket.connect("127.0.0.1", static_cast<uint16_t>(listener.port()), 2000ms)) {
            return false;
        }
        peer = listener.accept();
        return peer.valid();
    }
};

// More than the loopback buffers of both ends hold, many times over.
const std::vector<uint8_t>& flood() {
    static const std::vector<uint8_t> bytes(64u << 20, 0x5A);
    return bytes;
}

TEST(TcpSend, APeerThatKeepsTakingIsWaitedForPastTheLimit) {
    Linked link;
    ASSERT_TRUE(link.connect());
    // The peer takes a little every kPause, far less than the limit (so a
    // loaded machine that wakes it late still keeps it under), until the send
    // has lasted 2.5 times the limit; then it takes the rest at once. Meanwhile
    // it takes at most 100 bursts (6.25 MiB); with its receive buffer fixed
    // the loopback holds a few MiB more, far less than the 24 MiB sent, so the
    // send cannot be done before then: it ends "sent" only if the limit
    // counts time without progress, not the whole call.
    constexpr auto kLimit = 2000ms;
    constexpr auto kPause = 50ms;
    constexpr size_t kBurst = 64u << 10;
    const int receiveBuffer = 256 << 10;
    ASSERT_EQ(::setsockopt(tavim::test::peer_socket::handle(link.peer.fd()), SOL_SOCKET, SO_RCVBUF,
                           reinterpret_cast<const char*>(&receiveBuffer), sizeof(receiveBuffer)),
              0);
    const std::vector<uint8_t> bytes(24u << 20, 0x33);
    std::atomic<bool> reading{true};
    const auto started = std::chrono::steady_clock::now();
    std::thread reader([&] {
        size_t got = 0;
        while (reading && got < bytes.size()) {
            const bool paced = std::chrono::steady_clock::now() - started < kLimit * 5 / 2;
            got += link.peer.receive(paced ? kBurst : bytes.size() - got, 2s).size();
            if (paced) std::this_thread::sleep_for(kPause);
        }
    });
    const Fault result = link.socket.sendAll(bytes.data(), bytes.size(), kLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    reading = false;
    reader.join();
    EXPECT_EQ(result, Fault::none);
    EXPECT_GT(took, 2 * kLimit);  // a limit on the whole call would have ended it
}

TEST(TcpSend, APeerThatTakesNothingForTheLimitTimesOut) {
    Linked link;
    ASSERT_TRUE(link.connect());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(link.socket.sendAll(flood().data(), flood().size(), 300ms), Fault::timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(TcpSend, ShutdownEndsABlockedSendAsClosed) {
    for (const bool closeIt : {false, true}) {
        SCOPED_TRACE(closeIt ? "close" : "shutdown");
        Linked link;
        ASSERT_TRUE(link.connect());
        std::string cause;
        auto send = std::async(std::launch::async, [&] {
            return link.socket.sendAll(flood().data(), flood().size(), 60s, &cause);
        });
        // Blocked once the buffers are full (or not yet started: then it
        // finds the socket shut and says the same).
        EXPECT_EQ(send.wait_for(200ms), std::future_status::timeout);
        if (closeIt) link.socket.close();
        else link.socket.shutdown();
        ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(send.get(), Fault::closed);
        EXPECT_EQ(cause, "");
        const uint8_t byte = 1;
        EXPECT_EQ(link.socket.sendAll(&byte, 1, 1s), Fault::closed);
    }
}

// A peer that closes or resets: the send that finds it says `lost`, with the
// system's own message.
TEST(TcpSend, APeerThatHungUpEndsTheSendWithTheSystemsMessage) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Linked link;
        ASSERT_TRUE(link.connect());
        if (reset) {
            // A close with a zero linger time.
            const linger abort{1, 0};
            ASSERT_EQ(::setsockopt(tavim::test::peer_socket::handle(link.peer.fd()), SOL_SOCKET, SO_LINGER,
                                   reinterpret_cast<const char*>(&abort), sizeof(abort)),
                      0);
        }
        link.peer.close();
        // After an orderly close the first bytes still go; the peer's kernel
        // answers them with a reset.
        std::string cause;
        Fault result = Fault::none;
        const std::vector<uint8_t> bytes(4096, 0x11);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (result == Fault::none && std::chrono::steady_clock::now() < deadline) {
            result = link.socket.sendAll(bytes.data(), bytes.size(), 1s, &cause);
        }
        ASSERT_EQ(result, Fault::lost) << cause;
        // "Connection reset by peer" or "Broken pipe" on Linux; Winsock's text
        // for WSAECONNRESET / WSAECONNABORTED on Windows.
        EXPECT_FALSE(cause.empty());
        EXPECT_EQ(cause.find("status"), std::string::npos) << cause;
        const std::string lower = [&] {
            std::string t;
            for (const char c : cause) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            return t;
        }();
        EXPECT_TRUE(lower.find("reset") != std::string::npos || lower.find("pipe") != std::string::npos ||
                    lower.find("abort") != std::string::npos || lower.find("closed") != std::string::npos)
            << cause;
        // Our own shutdown after that is still `closed`.
        link.socket.shutdown();
        EXPECT_EQ(link.socket.sendAll(bytes.data(), bytes.size(), 1s, &cause), Fault::closed);
    }
}

// The reader runs a due idle pass when receive times out; one that falls due
// while the reader was busy must not cut a message whose rest is here.
TEST(TcpReceive, BytesThatAreHereAreTakenWhenTheTimeIsAlreadyUp) {
    for (const auto limit : {0ms, -5ms}) {
        Linked link;
        ASSERT_TRUE(link.connect());
        ASSERT_TRUE(link.peer.send(std::vector<uint8_t>{0xC0, 0x01}));
        uint8_t byte = 0;
        // Taking the first shows the second has come too: both came in one send.
        ASSERT_EQ(link.socket.receive(&byte, 1, 5000ms), 1);
        EXPECT_EQ(link.socket.receive(&byte, 1, limit), 1) << limit.count() << " ms";
        EXPECT_EQ(byte, 0x01);
        EXPECT_EQ(link.socket.receive(&byte, 1, limit), TcpSocket::kTimedOut) << "nothing more is here";
    }
}

// Keepalive set (SIO_KEEPALIVE_VALS on Windows; a connect fails when the
// system refuses it): a live peer answers the probes, so a link that stays
// quiet for longer than keepalive + 3 s is not lost. A peer that is gone
// without a word needs a network namespace, which only the Linux test has.
TEST(TcpKeepalive, AQuietLiveLinkStaysUp) {
    tavim::platform::ConnectSettings settings;
    settings.keepalive = 300ms;
    LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    TcpSocket socket;
    tavim::platform::Failure failure;
    ASSERT_TRUE(socket.connect("127.0.0.1", static_cast<uint16_t>(listener.port()), 2000ms, &failure, settings))
        << failure.message;
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    uint8_t byte = 0;
    std::string cause;
    EXPECT_EQ(socket.receive(&byte, 1, 4000ms, &cause), TcpSocket::kTimedOut) << cause;
    ASSERT_TRUE(peer.send(std::vector<uint8_t>{0x5A}));
    EXPECT_EQ(socket.receive(&byte, 1, 5000ms), 1);
    EXPECT_EQ(byte, 0x5A);
}

}  // namespace

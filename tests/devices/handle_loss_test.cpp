// How a handle learns that its link ended, and why: serial lines whose other
// end goes away (pseudo-terminals whose master closes, at each point a host
// may be at), and the reasons a TCP/IP link ends. Through the shared library
// as a host links it.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handle_recorder.h"
#include "numbered_messages.h"
#include "support/loopback_peer.h"
#if !defined(_WIN32)
#include "transport/serial/pty_device.h"
#endif

namespace {

using namespace std::chrono_literals;
using tavim::test::HandleRecorder;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// ---------------------------------------------------------------------------
// TCP/IP: each way a link ends gives its own reason.

struct TcpHandle {
    tavim::test::LoopbackListener listener;
    tavim::test::PeerLink peer;
    tavim_device* device = nullptr;
    ~TcpHandle() {
        if (device != nullptr) tavim_close(device);
    }
};

TEST(HandleLoss, TcpReasonsForAPeerThatClosesOrResets) {
    struct Case {
        const char* name;
        bool reset;
        const char* expected;  // what follows "<address>: " (POSIX's text for the reset)
    };
    const Case cases[] = {{"closed", false, "the peer closed the connection"}, {"reset", true, "Connection reset by peer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandleRecorder recorder;
        std::promise<std::string> seenInLost;
        recorder.lostHook = [&](tavim_device* device) { seenInLost.set_value(tavim_device_error(device)); };
        TcpHandle tcp;
        const tavim_events events = recorder.events();
        ASSERT_EQ(tavim_open(tcp.listener.address().c_str(), &events, &recorder, &tcp.device), TAVIM_OK)
            << tavim_last_error();
        tcp.peer = tcp.listener.accept();
        EXPECT_STREQ(tavim_device_error(tcp.device), "");
        if (c.reset) tcp.peer.reset();
        else tcp.peer.close();
        auto inLost = seenInLost.get_future();
        ASSERT_EQ(inLost.wait_for(10s), std::future_status::ready);
        const std::string reason = tavim_device_error(tcp.device);
        EXPECT_EQ(inLost.get(), reason) << "set before lost is called";
        ASSERT_TRUE(startsWith(reason, tcp.listener.address() + ": ")) << reason;
#if defined(_WIN32)
        // Winsock words a reset in its own way; and Wine, where this runs,
        // ends a linger-0 close of its own sockets in order, without a
        // reset, so the text is only known for the orderly close.
        if (!c.reset) {
            EXPECT_EQ(reason, tcp.listener.address() + ": " + c.expected);
        }
#else
        EXPECT_EQ(reason, tcp.listener.address() + ": " + c.expected);
#endif
        // Sends then say closed, and why.
        EXPECT_EQ(tavim_send_hex(tcp.device, "01"), TAVIM_E_CLOSED);
        EXPECT_EQ(tavim_last_error(), reason);
        // The text is the same pointer for as long as the handle lives.
        EXPECT_EQ(tavim_device_error(tcp.device), tavim_device_error(tcp.device));
    }
    EXPECT_STREQ(tavim_device_error(nullptr), "");
}

TEST(HandleLoss, ASendThatTakesNothingFor5SecondsIsTheReason) {
    HandleRecorder recorder;
    TcpHandle tcp;  // its peer never reads
    const tavim_events events = recorder.events();
    ASSERT_EQ(tavim_open(tcp.listener.address().c_str(), &events, &recorder, &tcp.device), TAVIM_OK)
        << tavim_last_error();
    tcp.peer = tcp.listener.accept();
    const Bytes chunk(1 << 20, 0x55);
    int result = TAVIM_OK;
    const auto limit = Clock::now() + 60s;
    while (result == TAVIM_OK && Clock::now() < limit) {
        result = tavim_send(tcp.device, chunk.data(), static_cast<int>(chunk.size()));
    }
    ASSERT_EQ(result, TAVIM_E_TIMEOUT) << tavim_last_error();
    ASSERT_TRUE(recorder.waitForLost());
    // The reader's end of the stream, which the send's shutdown causes,
    // does not replace the cause.
    EXPECT_EQ(std::string(tavim_device_error(tcp.device)), tcp.listener.address() + ": no bytes taken for 5 s");
}

// Sends one byte until a send fails or time runs out: a peer that hung up
// may still take the first bytes, the kernel answers them with a reset.
int sendUntilRefused(tavim_device* device) {
    const uint8_t byte = 0x01;
    int result = TAVIM_OK;
    const auto limit = Clock::now() + 5s;
    while ((result = tavim_send(device, &byte, 1)) == TAVIM_OK && Clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    return result;
}

// What a send that found the link ended saw, on the thread that sent.
struct SendSeen {
    int result = TAVIM_OK;
    std::string why;    // tavim_last_error
    std::string error;  // tavim_device_error at once after it
};

SendSeen sendAfterTheEnd(tavim_device* device) {
    SendSeen seen;
    seen.result = sendUntilRefused(device);
    seen.why = tavim_last_error();
    seen.error = tavim_device_error(device);
    return seen;
}

// The send finds the end before the reader can: the reader is held inside an
// inline data callback while the peer hangs up, and the callback sends.
TEST(HandleLoss, ASendThatFindsThePeerGoneFirstSaysClosedWithTheReasonSet) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        HandleRecorder recorder;
        TcpHandle tcp;
        std::promise<void> hungUp;
        std::shared_future<void> hung = hungUp.get_future().share();
        std::promise<SendSeen> sent;
        std::atomic<bool> first{true};
        recorder.dataHook = [&](tavim_device* device) {
            if (!first.exchange(false)) return;
            if (hung.wait_for(10s) != std::future_status::ready) return;
            sent.set_value(sendAfterTheEnd(device));
        };
        tavim_open_options options;
        tavim_open_options_init(&options);
        options.flags = TAVIM_OPEN_INLINE;
        const tavim_events events = recorder.events();
        ASSERT_EQ(tavim_open_ex(tcp.listener.address().c_str(), &options, &events, &recorder, &tcp.device), TAVIM_OK)
            << tavim_last_error();
        tcp.peer = tcp.listener.accept();
        ASSERT_TRUE(tcp.peer.send(tavim::test::numbered(1)));
        ASSERT_TRUE(recorder.waitForData(1));
        if (reset) tcp.peer.reset();
        else tcp.peer.close();
        hungUp.set_value();
        auto seenFuture = sent.get_future();
        ASSERT_EQ(seenFuture.wait_for(15s), std::future_status::ready);
        const SendSeen seen = seenFuture.get();
        // Not TAVIM_E_SEND with the system's "Broken pipe": the link is over.
        EXPECT_EQ(seen.result, TAVIM_E_CLOSED) << seen.why;
        EXPECT_TRUE(startsWith(seen.why, tcp.listener.address() + ": ")) << seen.why;
        EXPECT_EQ(seen.error, seen.why) << "tavim_device_error is set as the send returns";
        // The reader, let go, meets the end as well: one loss, the same reason.
        ASSERT_TRUE(recorder.waitForLost());
        EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
        EXPECT_EQ(tavim_device_error(tcp.device), seen.why);
        EXPECT_EQ(tavim_send_hex(tcp.device, "01"), TAVIM_E_CLOSED);
        EXPECT_EQ(tavim_last_error(), seen.why);
        ASSERT_EQ(tavim_close(tcp.device), TAVIM_OK);
        tcp.device = nullptr;
        EXPECT_EQ(recorder.lost().size(), 1u);
    }
}

// A peer that hangs up, then a send from the host's thread at once: the
// send and the reader race to meet the end. Whichever wins, the send says
// closed, tavim_device_error is already set and says the same, and the loss
// is reported once. Many rounds, so both orders come up.
TEST(HandleLoss, ASendRightAfterTheEndFindsTheReasonSet) {
    struct Case {
        const char* name;
        bool serial;  // a pseudo-terminal whose master closes; else a TCP peer
        bool reset;   // TCP: the peer resets instead of closing
        bool queueMode;
    };
    const Case cases[] = {
        {"tcp close, callbacks", false, false, false}, {"tcp reset, callbacks", false, true, false},
        {"tcp close, queue", false, false, true},      {"tcp reset, queue", false, true, true},
#if !defined(_WIN32)
        {"serial hang-up, callbacks", true, false, false}, {"serial hang-up, queue", true, false, true},
#endif
    };
    constexpr int kRounds = 20;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            HandleRecorder recorder;
            const tavim_events events = recorder.events();
            TcpHandle tcp;
#if !defined(_WIN32)
            std::unique_ptr<tavim::test::PtyDevice> pty;
            if (c.serial) pty = std::make_unique<tavim::test::PtyDevice>();
            const std::string address = c.serial ? "Serial://PORT=" + pty->path() : tcp.listener.address();
#else
            const std::string address = tcp.listener.address();
#endif
            ASSERT_EQ(tavim_open(address.c_str(), c.queueMode ? nullptr : &events, &recorder, &tcp.device), TAVIM_OK)
                << tavim_last_error();
            if (!c.serial) tcp.peer = tcp.listener.accept();
#if !defined(_WIN32)
            if (c.serial) pty->closeMaster();
#endif
            if (!c.serial && c.reset) tcp.peer.reset();
            if (!c.serial && !c.reset) tcp.peer.close();

            const SendSeen seen = sendAfterTheEnd(tcp.device);
            EXPECT_EQ(seen.result, TAVIM_E_CLOSED) << seen.why;
            EXPECT_NE(seen.error, "");
            EXPECT_EQ(seen.error, seen.why);
            if (c.queueMode) {
                uint8_t buffer[64];
                int length = 0;
                EXPECT_EQ(tavim_receive(tcp.device, 5000, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
            } else {
                ASSERT_TRUE(recorder.waitForLost());
            }
            EXPECT_EQ(tavim_device_error(tcp.device), seen.why);
            ASSERT_EQ(tavim_close(tcp.device), TAVIM_OK);
            tcp.device = nullptr;
            if (!c.queueMode) {
                EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Serial: a line whose other end closes, at each point a host may be at.

#if !defined(_WIN32)

// One frame per number: its 4 bytes as hex digits and a line end.
std::string frameOf(uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X\n", static_cast<unsigned>(n));
    return text;
}
std::string framesOf(uint32_t first, uint32_t count) {
    std::string all;
    for (uint32_t n = first; n < first + count; ++n) all += frameOf(n);
    return all;
}
uint32_t numberOf(const Bytes& payload) {
    if (payload.size() != 4) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(payload[0]) << 24 | static_cast<uint32_t>(payload[1]) << 16 |
           static_cast<uint32_t>(payload[2]) << 8 | payload[3];
}
// True when deliveries are 0, 1, 2, ... in order.
bool inOrderFromZero(const std::vector<Bytes>& deliveries) {
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        if (numberOf(deliveries[i]) != i) return false;
    }
    return true;
}

enum class Ending {
    dataInFlight,    // frames read by the library but not yet handed over
    sendWaiting,     // a send blocked on a line that takes nothing
    hostWaiting,     // a quiet line: tavim_receive(-1) waits, or the callbacks idle
    flood,           // the device sends as fast as the line goes
};

struct SerialCase {
    const char* name;
    Ending ending;
    bool queueMode;
};

// The host's view of one serial device, in either mode.
struct SerialHost {
    tavim::test::PtyDevice pty;
    HandleRecorder recorder;
    tavim_device* device = nullptr;
    std::string address;

    int open(bool queueMode) {
        address = "Serial://PORT=" + pty.path();
        const tavim_events events = recorder.events();
        return tavim_open(address.c_str(), queueMode ? nullptr : &events, &recorder, &device);
    }
    ~SerialHost() {
        if (device != nullptr) tavim_close(device);
    }
};

// A send that blocks: frames go out until the line, which the device does
// not read, is full. started is set once the send in progress has taken
// nothing for a while.
struct BlockedSender {
    std::atomic<int> sent{0};
    std::atomic<int> result{TAVIM_OK};
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::string text;
    std::thread thread;

    void start(tavim_device* device) {
        thread = std::thread([this, device] {
            const Bytes payload(2048, 0xA5);
            int r = TAVIM_OK;
            while (r == TAVIM_OK) {
                r = tavim_send(device, payload.data(), static_cast<int>(payload.size()));
                if (r == TAVIM_OK) ++sent;
            }
            returned = Clock::now();
            text = tavim_last_error();
            result = r;
            done = true;
        });
    }
    // True once the count of sends stood still for 200 ms: one is blocked.
    bool waitBlocked() const {
        const auto limit = Clock::now() + 10s;
        int last = -1;
        auto since = Clock::now();
        while (Clock::now() < limit && !done) {
            const int now = sent.load();
            if (now != last) {
                last = now;
                since = Clock::now();
            } else if (Clock::now() - since > 200ms) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(HandleLoss, SerialEndingsReportLostOnceAfterWhatCameBefore) {
    const SerialCase cases[] = {
        {"callbacks, data in flight", Ending::dataInFlight, false},
        {"callbacks, a send waits", Ending::sendWaiting, false},
        {"callbacks, a quiet line", Ending::hostWaiting, false},
        {"callbacks, a flood", Ending::flood, false},
        {"queue, data in flight", Ending::dataInFlight, true},
        {"queue, a send waits", Ending::sendWaiting, true},
        {"queue, receive(-1) waits", Ending::hostWaiting, true},
        {"queue, a flood", Ending::flood, true},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        SerialHost host;
        // Data in flight with callbacks: the first delivery holds the
        // delivery thread until the line has gone, so the rest and the loss
        // wait behind it.
        std::promise<void> lineGone;
        std::shared_future<void> gone = lineGone.get_future().share();
        std::atomic<bool> heldFirst{false};
        if (c.ending == Ending::dataInFlight && !c.queueMode) {
            host.recorder.dataHook = [&](tavim_device*) {
                if (!heldFirst.exchange(true)) gone.wait_for(10s);
            };
        }
        std::promise<std::string> errorInLost;
        host.recorder.lostHook = [&](tavim_device* device) { errorInLost.set_value(tavim_device_error(device)); };
        ASSERT_EQ(host.open(c.queueMode), TAVIM_OK) << tavim_last_error();
        EXPECT_STREQ(tavim_device_error(host.device), "");

        uint32_t expected = 0;  // deliveries certain to come before the loss
        std::vector<Bytes> got;  // queue mode: what the host took
        BlockedSender sender;
        std::atomic<bool> flooding{true};
        std::thread flood;
        std::promise<Clock::time_point> receiveReturned;
        std::thread receiver;
        std::atomic<int> receiveResult{TAVIM_OK};
        switch (c.ending) {
        case Ending::dataInFlight: {
            expected = 50;
            host.pty.send(framesOf(0, expected));
            // The first delivery shows the bytes reached the line (the
            // kernel passes a pseudo-terminal's bytes on asynchronously);
            // then none is left unread by the library.
            if (c.queueMode) {
                uint8_t buffer[64];
                int length = 0;
                ASSERT_EQ(tavim_receive(host.device, 5000, buffer, sizeof buffer, &length), TAVIM_OK);
                got.emplace_back(buffer, buffer + length);
            } else {
                ASSERT_TRUE(host.recorder.waitForData(1));
            }
            ASSERT_TRUE(host.pty.waitAllRead()) << "the library read the frames before the line goes";
            break;
        }
        case Ending::sendWaiting:
            sender.start(host.device);
            ASSERT_TRUE(sender.waitBlocked());
            break;
        case Ending::hostWaiting:
            if (c.queueMode) {
                receiver = std::thread([&] {
                    uint8_t buffer[64];
                    int length = 0;
                    receiveResult = tavim_receive(host.device, -1, buffer, sizeof buffer, &length);
                    receiveReturned.set_value(Clock::now());
                });
            }
            // Longer than the reader's own wait: a quiet line is no loss.
            std::this_thread::sleep_for(1200ms);
            EXPECT_TRUE(host.recorder.lost().empty());
            EXPECT_STREQ(tavim_device_error(host.device), "");
            break;
        case Ending::flood:
            flood = std::thread([&] {
                std::atomic<std::size_t> written{0};
                for (uint32_t n = 0; flooding && host.pty.sendWithin(framesOf(n, 100), 200, written); n += 100) {
                }
            });
            if (!c.queueMode) ASSERT_TRUE(host.recorder.waitForData(200));
            else std::this_thread::sleep_for(50ms);  // the flood under way; the queue takes it meanwhile
            flooding = false;
            flood.join();
            break;
        }

        const auto closedAt = Clock::now();
        host.pty.closeMaster();
        lineGone.set_value();

        std::string reason;
        if (c.queueMode) {
            // Every delivery that came before, in order, then closed.
            uint8_t buffer[64];
            int length = 0;
            int r = TAVIM_OK;
            while (c.ending != Ending::hostWaiting &&
                   (r = tavim_receive(host.device, 5000, buffer, sizeof buffer, &length)) == TAVIM_OK) {
                got.emplace_back(buffer, buffer + length);
            }
            if (c.ending == Ending::hostWaiting) {
                auto returned = receiveReturned.get_future();
                ASSERT_EQ(returned.wait_for(5s), std::future_status::ready);
                EXPECT_LT(returned.get() - closedAt, 1s);
                receiver.join();
                EXPECT_EQ(receiveResult.load(), TAVIM_E_CLOSED);
                r = tavim_receive(host.device, 0, buffer, sizeof buffer, &length);
            }
            EXPECT_EQ(r, TAVIM_E_CLOSED) << tavim_last_error();
            reason = tavim_device_error(host.device);
            EXPECT_EQ(tavim_last_error(), reason);
            EXPECT_LT(Clock::now() - closedAt, 2s);
            EXPECT_GE(got.size(), expected);
            EXPECT_TRUE(inOrderFromZero(got));
            // And again: a drained queue of an ended link stays closed.
            EXPECT_EQ(tavim_receive(host.device, 1000, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
        } else {
            ASSERT_TRUE(host.recorder.waitForLost(5s));
            EXPECT_LT(Clock::now() - closedAt, c.ending == Ending::dataInFlight ? 2s : 1s);
            const std::vector<Bytes> got = host.recorder.data();
            EXPECT_GE(got.size(), expected);
            EXPECT_TRUE(inOrderFromZero(got));
            EXPECT_EQ(host.recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
            reason = tavim_device_error(host.device);
            auto inLost = errorInLost.get_future();
            ASSERT_EQ(inLost.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(inLost.get(), reason) << "set before lost is called";
            // Nothing came after the loss.
            EXPECT_EQ(host.recorder.data().size(), got.size());
        }
        EXPECT_TRUE(startsWith(reason, host.address + ": the device was removed")) << reason;

        if (c.ending == Ending::sendWaiting) {
            sender.thread.join();
            EXPECT_EQ(sender.result.load(), TAVIM_E_CLOSED) << sender.text;
            EXPECT_LT(sender.returned - closedAt, 1s);
            EXPECT_TRUE(startsWith(sender.text, host.address + ": the device was removed")) << sender.text;
        }
        // Sends after the loss say closed, and why.
        EXPECT_EQ(tavim_send_hex(host.device, "01"), TAVIM_E_CLOSED);
        EXPECT_EQ(tavim_last_error(), reason);
        EXPECT_EQ(tavim_close(host.device), TAVIM_OK);
        host.device = nullptr;
        EXPECT_LE(host.recorder.lost().size(), 1u);
    }
}

#endif

}  // namespace

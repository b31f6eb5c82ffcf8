// The handle interface as a host uses it, through <tavim/devices.h> and the
// shared library only: loopback TCP peers and pseudo-terminals play the
// devices.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "handle_recorder.h"
#include "numbered_messages.h"
#include "support/host_events.h"
#include "support/loopback_peer.h"
#if !defined(_WIN32)
#include "transport/serial/port_lock_holder.h"
#include "transport/serial/pty_device.h"
#endif

namespace {

using namespace std::chrono_literals;
using tavim::test::HandleRecorder;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<uint8_t>;

using tavim::test::numbered;
using tavim::test::serialLinesOf;
using tavim::test::numberOf;
using tavim::test::streamOf;

// A TCP device: a listener, the handle opened on it and the accepted link.
struct TcpDevice {
    LoopbackListener listener;
    PeerLink peer;
    // Null until an open succeeds. A test that closes the handle itself, or lets a callback do it,
    // sets this back to null, or the destructor would close the same handle a second time.
    tavim_device* device = nullptr;

    // The system completes a TCP connection to a listening socket before anyone accepts it, so one
    // thread can open first and accept afterwards. After a failed open there is no accept, as
    // there may be no link to wait for.
    int open(const tavim_events* events, void* user) {
        const int result = tavim_open(listener.address().c_str(), events, user, &device);
        if (result == TAVIM_OK) peer = listener.accept();
        return result;
    }
    // The body runs before the members go, so the handle is closed while peer and listener still
    // exist. The recorder passed as user has to outlive this close: tests declare it before the
    // TcpDevice, because locals are destroyed in reverse order.
    ~TcpDevice() {
        if (device != nullptr) tavim_close(device);
    }
};

TEST(Handles, OpenFailuresGiveACodeAndTheReason) {
    // A value that is not null to begin with, so the check after the failed open proves that
    // tavim_open itself stored the null.
    tavim_device* device = reinterpret_cast<tavim_device*>(1);
    EXPECT_EQ(tavim_open(nullptr, nullptr, nullptr, &device), TAVIM_E_ARGUMENT);
    EXPECT_EQ(device, nullptr);
    EXPECT_STRNE(tavim_last_error(), "");
    EXPECT_EQ(tavim_open("IP://127.0.0.1:1", nullptr, nullptr, nullptr), TAVIM_E_ARGUMENT);

    EXPECT_EQ(tavim_open("NOPE://somewhere", nullptr, nullptr, &device), TAVIM_E_NO_TRANSPORT);
    EXPECT_EQ(device, nullptr);
    EXPECT_NE(std::string(tavim_last_error()).find("NOPE://somewhere"), std::string::npos) << tavim_last_error();
    EXPECT_STREQ(tavim_error_name(TAVIM_E_NO_TRANSPORT), "TAVIM_E_NO_TRANSPORT");
    EXPECT_STREQ(tavim_error_name(TAVIM_E_BUSY), "TAVIM_E_BUSY");
    EXPECT_STREQ(tavim_error_name(0), "TAVIM_OK");
    EXPECT_STREQ(tavim_error_name(12345), "TAVIM_E_UNKNOWN");
}

// Each cause of a failed open with its code; the text names the address and,
// where the system gave one, its message.
TEST(Handles, EachOpenFailureHasItsCode) {
    // One failing open: the address, the code it must return and a fragment its text must hold.
    // The loop at the end also demands that the text starts with the address.
    struct Case {
        const char* name;
        std::string address;
        int code;
        const char* inText;
    };
    std::vector<Case> cases = {
        {"unknown scheme", "NOPE://x", TAVIM_E_NO_TRANSPORT, "no transport"},
        {"closed TCP port", "IP://127.0.0.1:" + std::to_string(tavim::test::unusedLoopbackPort()), TAVIM_E_REFUSED,
         "refused"},
        {"no such USB device", "USB://7", TAVIM_E_NOT_FOUND, "USB://7"},
    };
#if !defined(_WIN32)
    cases.push_back({"missing serial port", "Serial://PORT=/dev/tavim-no-such-port", TAVIM_E_NOT_FOUND,
                     "No such file or directory"});
    // The terminal and the lock holder stay in the test's own scope, not an inner one, because the
    // lock must still be held when the loop below opens this path.
    tavim::test::PtyDevice locked;
    const tavim::test::PortLockHolder holder(locked.path());
    ASSERT_TRUE(holder.locked()) << holder.result();
    cases.push_back({"port locked by another process", "Serial://PORT=" + locked.path(), TAVIM_E_BUSY, "locked"});
    // This path can be opened, but it is no terminal, so the failure comes from the port's
    // settings and not from a missing file.
    cases.push_back({"not a terminal", "Serial://PORT=/dev/null", TAVIM_E_SETTINGS, "not a terminal"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavim_device* device = nullptr;
        EXPECT_EQ(tavim_open(c.address.c_str(), nullptr, nullptr, &device), c.code) << tavim_last_error();
        EXPECT_EQ(device, nullptr);
        const std::string text = tavim_last_error();
        EXPECT_EQ(text.rfind(c.address, 0), 0u) << text;
        EXPECT_NE(text.find(c.inText), std::string::npos) << text;
    }
}

TEST(Handles, APeerThatDropsTheLinkAtOnceIsRefused) {
    LoopbackListener listener;
    // The drop has to happen while tavim_open is still running, because the open is what must
    // report it. An accept on this thread after the open, as TcpDevice does it, would come too
    // late, so another thread accepts and closes.
    std::thread dropper([&] { listener.accept().close(); });
    tavim_device* device = nullptr;
    EXPECT_EQ(tavim_open(listener.address().c_str(), nullptr, nullptr, &device), TAVIM_E_REFUSED);
    EXPECT_NE(std::string(tavim_last_error()).find("at once"), std::string::npos) << tavim_last_error();
    dropper.join();
}

TEST(Handles, VersionIsTheHeadersVersion) {
    EXPECT_STREQ(tavim_version(), TAVIM_VERSION_TEXT);
    // Puts the text together from the three numbers, joined by dots, so the version text and the
    // numeric macros of the header cannot drift apart unnoticed.
    EXPECT_EQ(std::string(tavim_version()),
              std::to_string(TAVIM_VERSION_MAJOR) + "." + std::to_string(TAVIM_VERSION_MINOR) + "." +
                  std::to_string(TAVIM_VERSION_PATCH));
}

TEST(Handles, SeveralTcpDevicesEachGetTheirOwnStreamInOrderOnTheirOwnThread) {
    constexpr int kDevices = 4;
    constexpr uint32_t kCount = 3000;
    std::vector<HandleRecorder> recorders(kDevices);  // outlive the devices
    std::vector<TcpDevice> devices(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        // Each device gets its own recorder as user pointer, which is how the shared callback
        // functions tell the four streams apart.
        const tavim_events events = recorders[d].events();
        ASSERT_EQ(devices[d].open(&events, &recorders[d]), TAVIM_OK) << tavim_last_error();
        ASSERT_TRUE(devices[d].peer.valid());
    }
    std::vector<std::thread> peers;
    for (int d = 0; d < kDevices; ++d) {
        // Every device counts from its own base: device 2 sends 2000000 to 2002999. A message
        // delivered to the wrong device therefore fails the number check as well as the count. The
        // index is captured by value, since the loop changes it while the threads start; one
        // thread per peer lets the four streams overlap.
        peers.emplace_back([&, d] { devices[d].peer.send(streamOf(static_cast<uint32_t>(d) * 1000000, kCount)); });
    }
    for (std::thread& p : peers) p.join();
    std::vector<std::thread::id> seen;
    for (int d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(d);
        ASSERT_TRUE(recorders[d].waitForData(kCount));
        // Data and parsed messages arrive in separate callbacks, the message after its data call,
        // so having all the data does not yet mean that the last message is in. Both are awaited
        // before messages are read.
        ASSERT_TRUE(recorders[d].waitForMessages(kCount));
        const auto data = recorders[d].data();
        ASSERT_EQ(data.size(), kCount);
        for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(numberOf(data[i]), d * 1000000 + i) << i;
        const auto messages = recorders[d].messages();
        EXPECT_EQ(messages.front().type, TAVIM_MESSAGE_NOTIFICATION);
        EXPECT_EQ(messages.front().c2, 0x20);
        // One thread per device, not the test's, not another device's.
        const auto threads = recorders[d].threads();
        // The recorder keeps the thread of its callbacks. All entries of one device must be equal,
        // and the first stands for the device when it is compared with the test's thread and with
        // the devices already seen.
        for (const auto& t : threads) ASSERT_EQ(t, threads.front());
        EXPECT_NE(threads.front(), std::this_thread::get_id());
        for (const auto& other : seen) EXPECT_NE(other, threads.front());
        seen.push_back(threads.front());
    }
}

TEST(Handles, ASlowCallbackHoldsUpOnlyItsOwnDevice) {
    HandleRecorder slowRecorder, quickRecorder;
    TcpDevice slow, quick;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the slow device's callback until the test releases it. The hook owns a copy of the
    // shared future, and the 10 s limit keeps a failed test from hanging. An early return also
    // frees it: the promise was declared after the devices, so it is destroyed before their
    // closes, and that makes the future ready.
    slowRecorder.dataHook = [released](tavim_device*) { released.wait_for(10s); };
    const tavim_events slowEvents = slowRecorder.events();
    const tavim_events quickEvents = quickRecorder.events();
    ASSERT_EQ(slow.open(&slowEvents, &slowRecorder), TAVIM_OK) << tavim_last_error();
    ASSERT_EQ(quick.open(&quickEvents, &quickRecorder), TAVIM_OK) << tavim_last_error();
    ASSERT_TRUE(slow.peer.send(numbered(1)));
    ASSERT_TRUE(slowRecorder.waitForData(1));
    ASSERT_TRUE(quick.peer.send(streamOf(0, 50)));
    // The release comes after this wait, so the 50 messages have to get through while the other
    // device's callback is still held. If both devices shared one delivery thread, they would be
    // stuck behind it.
    EXPECT_TRUE(quickRecorder.waitForData(50));
    release.set_value();
}

// Several threads in tavim_receive on one device: each delivery reaches one
// of them, each gets its share in order, and tavim_close ends every one of
// them with TAVIM_E_CLOSED: those asleep on an empty queue, and those taking
// while deliveries still wait (some taken out of the queue already). Ended
// by tavim_shutdown, as a receiver may begin a call just after the end.
TEST(Handles, SeveralReceiversShareTheQueueAndCloseEndsThemAll) {
    struct Case {
        const char* name;
        int receivers;
        uint32_t messages;
        bool closeWhileQueued;  // close before the receivers have had everything
    };
    for (const Case c : {Case{"drained, 1 receiver", 1, 3000, false}, Case{"drained, 4 receivers", 4, 3000, false},
                         Case{"closed while queued, 3 receivers", 3, 3000, true}}) {
        SCOPED_TRACE(c.name);
        TcpDevice tcp;
        ASSERT_EQ(tcp.open(nullptr, nullptr), TAVIM_OK) << tavim_last_error();
        tavim_device* const device = tcp.device;
        std::atomic<uint32_t> received{0};
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        // What one receiver took, in the order it took it, and the result that ended its loop.
        // Each thread fills its own Share and hands it back through the future, so the numbers
        // need no lock.
        struct Share {
            std::vector<uint32_t> numbers;
            int ended = TAVIM_OK;
        };
        std::vector<std::future<Share>> receivers;
        for (int r = 0; r < c.receivers; ++r) {
            // The receivers wait for a common start, so that none drains the queue before the
            // others exist. The shared future is copied into each lambda; the counter and the
            // handle are used by reference and stay in place until the futures are done.
            receivers.push_back(std::async(std::launch::async, [&, started] {
                Share share;
                started.wait();
                uint8_t buffer[64];
                int length = 0;
                for (;;) {
                    // Slowed while deliveries wait, so the close meets some.
                    if (c.closeWhileQueued) std::this_thread::sleep_for(1ms);
                    // The 10 s wait is far longer than the test needs. A receiver that was not
                    // woken by the shutdown would still be inside when the 5 s check below runs
                    // out, and one that ended by timeout would show the wrong code.
                    const int result = tavim_receive(device, 10000, buffer, sizeof buffer, &length);
                    if (result != TAVIM_OK) {
                        share.ended = result;
                        return share;
                    }
                    share.numbers.push_back(numberOf(Bytes(buffer, buffer + length)));
                    received.fetch_add(1);
                }
            }));
        }
        ASSERT_TRUE(tcp.peer.send(streamOf(0, c.messages)));
        go.set_value();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // With closeWhileQueued the end comes after 50 of 3000 deliveries, while the receivers
        // still sleep 1 ms before each call. Otherwise it comes once all 3000 have been received,
        // when the receivers wait on an empty queue.
        const uint32_t closeAt = c.closeWhileQueued ? 50 : c.messages;
        while (received.load() < closeAt && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_GE(received.load(), closeAt);
        // Ends the receivers but leaves the handle to be closed: the TcpDevice destructor does
        // that at the end of the round, when every receiver has come back and no thread uses the
        // handle.
        EXPECT_EQ(tavim_shutdown(device), TAVIM_OK);
        std::vector<uint32_t> all;
        for (auto& r : receivers) {
            ASSERT_EQ(r.wait_for(5s), std::future_status::ready) << "a receiver stayed inside after the close";
            const Share share = r.get();
            EXPECT_EQ(share.ended, TAVIM_E_CLOSED);
            // One receiver's numbers may have gaps, because the others took what lies between, but
            // they must rise: 0, 3, 4 is a fair share, 0, 4, 3 is not.
            EXPECT_TRUE(std::is_sorted(share.numbers.begin(), share.numbers.end()));
            all.insert(all.end(), share.numbers.begin(), share.numbers.end());
        }
        // Sorting the joined shares brings a number delivered twice next to itself, where
        // adjacent_find sees it. It also lets the last loop compare each entry with its index: 0,
        // 1, 2 passes, while 0, 1, 3 fails at index 2, because delivery 2 was lost.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a delivery reached two receivers";
        if (c.closeWhileQueued) {
            // Were all of them received, the shutdown would have met no waiting delivery, and the
            // round would have tested the drained case again.
            EXPECT_LT(all.size(), c.messages);
        } else {
            ASSERT_EQ(all.size(), c.messages);
        }
        // Whatever came, came from the front: no gap before the last.
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
    }
}

// The device stays ready for tavim_wait_any while any delivery waits, also
// one already taken out of the queue for the next tavim_receive; it is not
// once the last is received.
TEST(Handles, TheWaitStaysReadyUntilTheLastDeliveryIsReceived) {
    TcpDevice tcp;
    ASSERT_EQ(tcp.open(nullptr, nullptr), TAVIM_OK) << tavim_last_error();
    tavim_device* const devices[] = {tcp.device};
    ASSERT_TRUE(tcp.peer.send(streamOf(0, 5)));
    uint8_t buffer[64];
    int length = 0;
    for (uint32_t n = 0; n < 5; ++n) {
        // A signal cleared while deliveries wait would time out here.
        ASSERT_EQ(tavim_wait_any(devices, 1, 5000), 0) << n;
        // A timeout of 0 does not wait, so a device reported as ready must have a delivery to hand
        // over at once.
        ASSERT_EQ(tavim_receive(tcp.device, 0, buffer, sizeof buffer, &length), TAVIM_OK) << n;
        EXPECT_EQ(numberOf(Bytes(buffer, buffer + length)), n);
    }
    // After the fifth receive nothing is left. A device still reported as ready here would make a
    // host that loops on the wait spin without getting any data.
    EXPECT_EQ(tavim_wait_any(devices, 1, 0), TAVIM_E_TIMEOUT);
}

TEST(Handles, QueueModeReceivesInOrderAndSaysWhenTheBufferIsTooSmall) {
    TcpDevice tcp;
    ASSERT_EQ(tcp.open(nullptr, nullptr), TAVIM_OK) << tavim_last_error();
    uint8_t buffer[64];
    int length = -1;
    EXPECT_EQ(tavim_receive(tcp.device, 0, buffer, sizeof buffer, &length), TAVIM_E_TIMEOUT);
    // Starts at 7, so the three messages carry 7, 8 and 9, the range of the loop below.
    ASSERT_TRUE(tcp.peer.send(streamOf(7, 3)));
    for (uint32_t n = 7; n < 10; ++n) {
        ASSERT_EQ(tavim_receive(tcp.device, 5000, buffer, sizeof buffer, &length), TAVIM_OK) << tavim_last_error();
        EXPECT_EQ(Bytes(buffer, buffer + length), numbered(n));
    }
    // A delivery larger than the buffer stays queued and tells its size.
    const Bytes big = numbered(11);
    ASSERT_TRUE(tcp.peer.send(big));
    // Four bytes cannot hold the message. The call must hand back the size needed in length and
    // keep the delivery, so that a host can call again with a larger buffer.
    EXPECT_EQ(tavim_receive(tcp.device, 5000, buffer, 4, &length), TAVIM_E_TOO_LARGE);
    EXPECT_EQ(length, static_cast<int>(big.size()));
    // Passes the size just reported as the capacity, which shows that exactly this much is enough.
    // With a timeout of 0 it succeeds only if the refused delivery is still there.
    ASSERT_EQ(tavim_receive(tcp.device, 0, buffer, length, &length), TAVIM_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), big);
    // Sent bytes reach the peer as they are.
    EXPECT_EQ(tavim_send_hex(tcp.device, "C00101c10101"), TAVIM_OK);
    EXPECT_EQ(tcp.peer.receive(6), (Bytes{0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01}));
    // Once the link is lost and the queue is empty: closed.
    ASSERT_TRUE(tcp.peer.send(numbered(12)));
    // Closed right after the send, so the message and the end of the link may reach the reader
    // together. The message must still come out first; the next receive then reports the closed
    // link instead of waiting out its 5 s.
    tcp.peer.close();
    ASSERT_EQ(tavim_receive(tcp.device, 5000, buffer, sizeof buffer, &length), TAVIM_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), numbered(12));
    EXPECT_EQ(tavim_receive(tcp.device, 5000, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
    EXPECT_EQ(tavim_send(tcp.device, buffer, 1), TAVIM_E_CLOSED);
    // The code says no more than closed; the text of the failed send has to keep the reason the
    // link ended.
    EXPECT_NE(std::string(tavim_last_error()).find("the peer closed the connection"), std::string::npos)
        << tavim_last_error();
}

TEST(Handles, ArgumentsThatAreRefused) {
    HandleRecorder recorder;
    TcpDevice tcp;
    const tavim_events events = recorder.events();
    ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
    uint8_t buffer[8];
    int length = 0;
    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"hex of odd length", tavim_send_hex(tcp.device, "C00")},
        {"hex with a blank", tavim_send_hex(tcp.device, "C0 01")},
        {"hex NULL", tavim_send_hex(tcp.device, nullptr)},
        {"negative length", tavim_send(tcp.device, buffer, -1)},
        {"NULL bytes", tavim_send(tcp.device, nullptr, 3)},
        {"NULL message", tavim_send_message(tcp.device, nullptr)},
        {"NULL device", tavim_send(nullptr, buffer, 1)},
        {"receive with callbacks", tavim_receive(tcp.device, 0, buffer, sizeof buffer, &length)},
        {"close NULL", tavim_close(nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, TAVIM_E_ARGUMENT) << c.what;
    // Nothing went out.
    EXPECT_EQ(tavim_send_hex(tcp.device, "AB"), TAVIM_OK);
    // Asks for two bytes and expects one. A byte sent by a refused call, such as the C0 of "C00",
    // would arrive ahead of AB and show up here; the 2 s leave time for a stray second byte.
    EXPECT_EQ(tcp.peer.receive(2, 2s), (Bytes{0xAB}));
}

// Refused hex text names what is wrong: the first character that is not a hex
// digit with its position, or the odd count.
TEST(Handles, RefusedHexTextSaysWhatIsWrongAndWhere) {
    HandleRecorder recorder;
    TcpDevice tcp;
    const tavim_events events = recorder.events();
    ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
    // Positions count from 1: in "C001G1" the G is the fifth character. A control character is
    // given by its code, as in 0x0A for the newline, so that the error text stays on one line.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"C0 01 01", "tavim_send_hex: ' ' at position 3 is not a hex digit"},
        {"C001G1", "tavim_send_hex: 'G' at position 5 is not a hex digit"},
        {"C0 1", "tavim_send_hex: ' ' at position 3 is not a hex digit"},  // the character before the count
        {"C0\n", "tavim_send_hex: 0x0A at position 3 is not a hex digit"},
        {"C00", "tavim_send_hex: odd number of hex digits (3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavim_send_hex(tcp.device, c.text), TAVIM_E_ARGUMENT) << c.text;
        EXPECT_EQ(std::string(tavim_last_error()), c.why) << c.text;
    }
    EXPECT_EQ(tavim_send_hex(tcp.device, "AB"), TAVIM_OK);
    EXPECT_EQ(tcp.peer.receive(2, 2s), (Bytes{0xAB}));  // nothing of the refused texts went out
}

// tavim_send_hex has no size limit of its own (the flat sendDataString keeps
// its 8192 pairs): hex text longer than that arrives whole.
TEST(Handles, LongHexTextIsSentWhole) {
    HandleRecorder recorder;
    TcpDevice tcp;
    const tavim_events events = recorder.events();
    ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
    // 9000 bytes make 18000 hex digits, past the 8192 pairs at which the flat interface stops.
    Bytes expected(9000);
    std::string text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Keeps the low eight bits: i = 37 gives 259, stored as 3 and written "03". Since 7 and
        // 256 share no factor, the values repeat only after 256 bytes, so bytes lost or moved
        // within the stream show in the comparison.
        expected[i] = static_cast<uint8_t>(i * 7);
        static const char digits[] = "0123456789ABCDEF";
        text += digits[expected[i] >> 4];
        text += digits[expected[i] & 15];
    }
    ASSERT_EQ(tavim_send_hex(tcp.device, text.c_str()), TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(tcp.peer.receive(expected.size(), 5s), expected);
}

TEST(Handles, ALostLinkIsReportedOnceAfterWhatCameBefore) {
    HandleRecorder recorder;
    TcpDevice tcp;
    const tavim_events events = recorder.events();
    ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
    ASSERT_TRUE(tcp.peer.send(streamOf(0, 20)));
    tcp.peer.close();
    ASSERT_TRUE(recorder.waitForLost());
    // Checked without a further wait: the lost callback must come after everything that arrived
    // before it, so once it has been seen all 20 messages have to be there.
    EXPECT_EQ(recorder.data().size(), 20u);
    EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
    EXPECT_EQ(tavim_send_hex(tcp.device, "01"), TAVIM_E_CLOSED);
    EXPECT_EQ(tavim_close(tcp.device), TAVIM_OK);
    tcp.device = nullptr;
    // A close by the host is not a lost link, so closing after the loss must not add a second
    // report.
    EXPECT_EQ(recorder.lost().size(), 1u);
}

TEST(Handles, ASendThatTimesOutEndsTheLinkAndLaterSendsSaySo) {
    HandleRecorder recorder;
    TcpDevice tcp;  // its peer never reads
    const tavim_events events = recorder.events();
    ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
    // The first sends of 1 MiB may succeed, because the system buffers them on both sides. As the
    // peer reads nothing, the buffers fill up and a later send makes no progress; how many it
    // takes depends on the system, hence the loop, with 60 s as its limit.
    const Bytes chunk(1 << 20, 0x55);
    int result = TAVIM_OK;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (result == TAVIM_OK && std::chrono::steady_clock::now() < limit) {
        result = tavim_send(tcp.device, chunk.data(), static_cast<int>(chunk.size()));
    }
    ASSERT_EQ(result, TAVIM_E_TIMEOUT) << tavim_last_error();
    EXPECT_EQ(std::string(tavim_last_error()), tcp.listener.address() + ": no bytes taken for 5 s; the link is ended");
    // Sent straight after the timeout, perhaps before the lost callback has run, and again once
    // that callback has been seen. Both must say closed: the end of the link does not depend on
    // the host having been told.
    EXPECT_EQ(tavim_send_hex(tcp.device, "01"), TAVIM_E_CLOSED) << tavim_last_error();
    ASSERT_TRUE(recorder.waitForLost());
    EXPECT_EQ(tavim_send_hex(tcp.device, "01"), TAVIM_E_CLOSED);
    EXPECT_EQ(recorder.lost().size(), 1u);
}

TEST(Handles, CloseFromInsideEachCallbackCompletesAndNothingFollows) {
    for (const char* where : {"data", "message", "lost"}) {
        SCOPED_TRACE(where);
        HandleRecorder recorder;
        TcpDevice tcp;
        // The hook runs for each callback of its kind, and only the first may close: a second
        // tavim_close would get a handle that is already gone. The count must still be 1 at the
        // end.
        std::atomic<int> closes{0};
        std::promise<void> closedInside;
        const auto closeIt = [&](tavim_device* device) {
            if (closes++ == 0) {
                tavim_close(device);
                // Marks the moment after which a callback counts as late. It has to follow
                // tavim_close directly, since the close is what promises that nothing comes after
                // it.
                recorder.closed();
                closedInside.set_value();
            }
        };
        if (std::strcmp(where, "data") == 0) recorder.dataHook = closeIt;
        if (std::strcmp(where, "message") == 0) recorder.messageHook = closeIt;
        if (std::strcmp(where, "lost") == 0) recorder.lostHook = closeIt;
        const tavim_events events = recorder.events();
        ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
        tavim_device* const device = tcp.device;
        tcp.device = nullptr;  // the callback closes it
        // Ten messages, so that others are likely to be waiting behind the one whose callback
        // closes the device; those must be dropped, not delivered.
        ASSERT_TRUE(tcp.peer.send(streamOf(0, 10)));
        if (std::strcmp(where, "lost") == 0) tcp.peer.close();
        ASSERT_EQ(closedInside.get_future().wait_for(10s), std::future_status::ready);
        // In the "lost" round the test has closed the peer itself and there is nothing to watch.
        // In the other two the peer must see the link end.
        if (tcp.peer.valid()) {
            EXPECT_TRUE(tcp.peer.waitClosed());  // the link went with the close
        }
        std::this_thread::sleep_for(20ms);  // room for a late callback to show
        EXPECT_EQ(closes.load(), 1);
        EXPECT_EQ(recorder.late(), 0);
        (void)device;
    }
}

TEST(Handles, NoCallbackAfterCloseFromAnotherThreadDuringAFlood) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        HandleRecorder recorder;
        TcpDevice tcp;
        const tavim_events events = recorder.events();
        ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            // The condition does the sending, a hundred messages each time round, and the loop
            // ends when stop is set or a send fails, as it does once the device has closed the
            // link.
            for (uint32_t n = 0; !stop && tcp.peer.send(streamOf(n, 100)); n += 100) {
            }
        });
        // Makes sure the close comes in the middle of the flood, with callbacks already running,
        // and not before the first delivery.
        ASSERT_TRUE(recorder.waitForData(200));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(tavim_close(tcp.device), TAVIM_OK);
        // The close must not work through what the flood has queued; it waits at most for the
        // callback that is running.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        tcp.device = nullptr;
        recorder.closed();
        std::this_thread::sleep_for(20ms);  // room for a late callback to show
        EXPECT_EQ(recorder.late(), 0);
        stop = true;
        // Has to come before the join: the flood thread may be blocked inside a send, where it
        // cannot see stop.
        tcp.peer.shutdownSending();  // ends a send blocked on the closed link
        flood.join();
    }
}

TEST(Handles, AHandleBesideTheFlatDevice) {
    tavim::test::HostEvents flatEvents;
    LoopbackListener flatPeer;
    HandleRecorder recorder;
    TcpDevice tcp;
    const tavim_events events = recorder.events();
    ASSERT_EQ(tcp.open(&events, &recorder), TAVIM_OK) << tavim_last_error();
    // The flat interface takes no handle; its type, address and connection belong to the whole
    // process. That is why the test sets them back at the end, so that later tests do not inherit
    // this address.
    setConnectionType(TAVIM_CONNECTION_TCPIP);
    setAddress(flatPeer.address().c_str());
    openDevice();
    ASSERT_TRUE(flatEvents.waitForStates({1, 3}, 10s));
    PeerLink flatLink = flatPeer.accept();
    ASSERT_TRUE(flatLink.send(numbered(1)));
    ASSERT_TRUE(tcp.peer.send(numbered(2)));
    ASSERT_TRUE(flatEvents.waitForRecords(1, 10s));
    ASSERT_TRUE(recorder.waitForData(1));
    // The two links carry different numbers, 1 on the flat one and 2 on the handle, so a mix-up
    // between them shows in the value and not just in the count.
    EXPECT_EQ(numberOf(recorder.data().front()), 2u);
    EXPECT_EQ(flatEvents.dataBytes().size(), 1u);
    closeDevice();
    EXPECT_EQ(tavim_send_hex(tcp.device, "01"), TAVIM_OK);  // the handle is not touched by the flat close
    setConnectionType(0);
    setAddress("");
}

#if !defined(_WIN32)
TEST(Handles, TwoSerialDevicesAndAGreetingBeforeTheOpen) {
    tavim::test::PtyDevice first, second;
    first.send("C00103C10101C20120C30100C40101\n");  // waits on the line before the open
    HandleRecorder a, b;
    const tavim_events eventsA = a.events(), eventsB = b.events();
    tavim_device* deviceA = nullptr;
    tavim_device* deviceB = nullptr;
    ASSERT_EQ(tavim_open(("Serial://PORT=" + first.path()).c_str(), &eventsA, &a, &deviceA), TAVIM_OK)
        << tavim_last_error();
    ASSERT_EQ(tavim_open(("Serial://PORT=" + second.path()).c_str(), &eventsB, &b, &deviceB), TAVIM_OK)
        << tavim_last_error();
    // The second device gets its lines first, and the lines differ, so a delivery that went to the
    // wrong handle would be seen.
    second.send("0B\n0C\n");
    first.send("0A\n");
    ASSERT_TRUE(a.waitForData(2));
    ASSERT_TRUE(b.waitForData(2));
    EXPECT_EQ(a.data(), (std::vector<Bytes>{{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00,
                                             0xC4, 0x01, 0x01},
                                            {0x0A}}));
    // Device a had two deliveries but one message: the greeting is a complete message, while the
    // single byte 0A reaches the data callback alone.
    EXPECT_EQ(a.messages().size(), 1u);
    EXPECT_EQ(b.data(), (std::vector<Bytes>{{0x0B}, {0x0C}}));
    EXPECT_EQ(tavim_send_hex(deviceB, "01AB"), TAVIM_OK);
    // On a serial line bytes travel as hex text closed by a newline, so the two bytes sent appear
    // as five characters.
    EXPECT_EQ(second.receive(5), "01AB\n");
    EXPECT_EQ(tavim_close(deviceA), TAVIM_OK);
    EXPECT_EQ(tavim_close(deviceB), TAVIM_OK);
}

// A callback that is now slow, now quick, and sends from inside: the order
// holds, the callbacks run one at a time, never on the host's thread, and
// the sends go out.
TEST(Handles, SerialDeliveriesKeepTheirOrderPastSlowCallbacksAndSendsFromInside) {
    tavim::test::PtyDevice pty;
    HandleRecorder recorder;
    std::atomic<int> inside{0}, overlapped{0};
    recorder.dataHook = [&](tavim_device* device) {
        // inside is above zero on entry only if another data callback has not yet left. The
        // overlap is counted here and checked at the end, on the test's thread.
        if (inside++ > 0) ++overlapped;
        const std::size_t n = recorder.data().size();
        if (n % 50 == 1) std::this_thread::sleep_for(5ms);  // the reader queues behind this one
        // The count passes through a thousand consecutive values, so ten of the callbacks send.
        // The expected text below is therefore ten "AA" lines, kCount / 100 of them.
        if (n % 100 == 0) tavim_send_hex(device, "AA");
        --inside;
    };
    const tavim_events events = recorder.events();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(("Serial://PORT=" + pty.path()).c_str(), &events, &recorder, &device), TAVIM_OK)
        << tavim_last_error();
    constexpr uint32_t kCount = 1000;
    for (uint32_t n = 0; n < kCount; n += 100) pty.send(serialLinesOf(n, 100));
    ASSERT_TRUE(recorder.waitForData(kCount, 20s));
    ASSERT_TRUE(recorder.waitForMessages(kCount));  // each comes after its data call
    const std::vector<Bytes> data = recorder.data();
    for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(numberOf(data[n]), n);
    EXPECT_EQ(recorder.messages().size(), kCount);
    EXPECT_EQ(overlapped.load(), 0);
    const std::vector<std::thread::id> threads = recorder.threads();
    for (const std::thread::id& id : threads) EXPECT_NE(id, std::this_thread::get_id());
    std::string sent;
    for (uint32_t n = 0; n < kCount / 100; ++n) sent += "AA\n";
    EXPECT_EQ(pty.receive(sent.size()), sent) << "the sends from inside the callbacks";
    EXPECT_EQ(tavim_close(device), TAVIM_OK);
}

TEST(Handles, SerialCloseFromInsideACallbackOrDuringAFloodLeavesNothingAfter) {
    for (const char* how : {"inside data", "inside message", "from another thread", "inside a greeting's data"}) {
        SCOPED_TRACE(how);
        tavim::test::PtyDevice pty;
        HandleRecorder recorder;
        std::atomic<int> closes{0};
        std::promise<void> closedInside;
        // Uses the handle passed to the callback, not the local variable device: with a greeting
        // on the line the callback can run before tavim_open has returned and that variable has
        // its final value.
        const auto closeIt = [&](tavim_device* device) {
            if (closes++ == 0) {
                EXPECT_EQ(tavim_close(device), TAVIM_OK);
                recorder.closed();
                closedInside.set_value();
            }
        };
        const std::string where = how;
        if (where == "inside data" || where == "inside a greeting's data") recorder.dataHook = closeIt;
        if (where == "inside message") recorder.messageHook = closeIt;
        // Waiting on the line before the open: its delivery, and the close
        // inside it, must not meet the open still returning.
        if (where == "inside a greeting's data") pty.send(serialLinesOf(0, 5));
        const tavim_events events = recorder.events();
        tavim_device* device = nullptr;
        ASSERT_EQ(tavim_open(("Serial://PORT=" + pty.path()).c_str(), &events, &recorder, &device), TAVIM_OK)
            << tavim_last_error();
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> written{0};
        // Unlike the TCP flood, nothing unblocks the writer before the join, so sendWithin has to
        // come back by itself once the closed device no longer reads the line.
        std::thread flood([&] {
            for (uint32_t n = 0; !stop && pty.sendWithin(serialLinesOf(n, 50), 200, written); n += 50) {
            }
        });
        if (where == "from another thread") {
            ASSERT_TRUE(recorder.waitForData(100));
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(tavim_close(device), TAVIM_OK);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
            recorder.closed();
        } else {
            ASSERT_EQ(closedInside.get_future().wait_for(10s), std::future_status::ready);
        }
        std::this_thread::sleep_for(20ms);  // room for a late callback to show
        EXPECT_EQ(recorder.late(), 0);
        // One close in the rounds that close from a callback, none when the test's own thread
        // closes, as no hook is set then.
        EXPECT_LE(closes.load(), 1);
        stop = true;
        flood.join();
        // The port is free again at once.
        tavim_device* again = nullptr;
        // A port still held by the first handle, by its lock or an open descriptor, would make
        // this open fail. This also covers closes made inside a callback, on the device's own
        // delivery thread.
        ASSERT_EQ(tavim_open(("Serial://PORT=" + pty.path()).c_str(), nullptr, nullptr, &again), TAVIM_OK)
            << tavim_last_error();
        EXPECT_EQ(tavim_close(again), TAVIM_OK);
    }
}
#endif

}  // namespace

// Inline delivery (TAVIM_OPEN_INLINE) through the shared library: callbacks
// on the transport's own thread, in order; a close from inside a callback
// and from another thread during a flood leave no callback after; a slow
// callback holds a TCP peer by flow control.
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
#include "support/loopback_peer.h"
#if !defined(_WIN32)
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

tavim_open_options inlineOptions() {
    tavim_open_options o;
    tavim_open_options_init(&o);
    o.flags = TAVIM_OPEN_INLINE;
    return o;
}

int openInline(const std::string& address, HandleRecorder& recorder, tavim_device** device) {
    const tavim_open_options o = inlineOptions();
    const tavim_events events = recorder.events();
    return tavim_open_ex(address.c_str(), &o, &events, &recorder, device);
}

struct InlineTcp {
    LoopbackListener listener;
    PeerLink peer;
    tavim_device* device = nullptr;
    int open(HandleRecorder& recorder) {
        const int result = openInline(listener.address(), recorder, &device);
        if (result == TAVIM_OK) peer = listener.accept();
        return result;
    }
    ~InlineTcp() {
        if (device != nullptr) tavim_close(device);
    }
};

TEST(InlineDelivery, NeedsCallbacks) {
    LoopbackListener listener;
    const tavim_open_options o = inlineOptions();
    tavim_device* device = nullptr;
    EXPECT_EQ(tavim_open_ex(listener.address().c_str(), &o, nullptr, nullptr, &device), TAVIM_E_ARGUMENT);
    EXPECT_NE(std::string(tavim_last_error()).find("TAVIM_OPEN_INLINE"), std::string::npos) << tavim_last_error();
    EXPECT_EQ(device, nullptr);
}

TEST(InlineDelivery, TcpStreamArrivesInOrderOnOneThreadThatIsNotTheHosts) {
    constexpr uint32_t kCount = 5000;
    HandleRecorder recorder;
    InlineTcp tcp;
    ASSERT_EQ(tcp.open(recorder), TAVIM_OK) << tavim_last_error();
    // In pieces that cut messages apart, so reads end mid-message.
    const Bytes all = streamOf(0, kCount);
    for (std::size_t at = 0; at < all.size(); at += 1000) {
        ASSERT_TRUE(tcp.peer.send(all.data() + at, std::min<std::size_t>(1000, all.size() - at)));
    }
    ASSERT_TRUE(recorder.waitForMessages(kCount, 20s));
    const std::vector<Bytes> data = recorder.data();
    ASSERT_EQ(data.size(), kCount);
    for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(numberOf(data[n]), n);
    const std::vector<std::thread::id> threads = recorder.threads();
    for (const std::thread::id& id : threads) {
        ASSERT_EQ(id, threads.front());
        ASSERT_NE(id, std::this_thread::get_id());
    }
    // A send from the host still goes out; the loss comes after the data.
    EXPECT_EQ(tavim_send_hex(tcp.device, "C00101"), TAVIM_OK);
    EXPECT_EQ(tcp.peer.receive(3), (Bytes{0xC0, 0x01, 0x01}));
    ASSERT_TRUE(tcp.peer.send(numbered(kCount)));
    tcp.peer.close();
    ASSERT_TRUE(recorder.waitForLost());
    EXPECT_EQ(recorder.data().size(), kCount + 1);
    EXPECT_EQ(recorder.lost(), std::vector<int>{TAVIM_E_CLOSED});
}

TEST(InlineDelivery, CloseFromInsideEachCallbackCompletesAndNothingFollows) {
    for (const char* where : {"data", "message", "lost"}) {
        SCOPED_TRACE(where);
        HandleRecorder recorder;
        InlineTcp tcp;
        std::atomic<int> closes{0};
        std::promise<void> closedInside;
        const auto closeIt = [&](tavim_device* device) {
            if (closes++ == 0) {
                EXPECT_EQ(tavim_close(device), TAVIM_OK);
                recorder.closed();
                closedInside.set_value();
            }
        };
        if (std::strcmp(where, "data") == 0) recorder.dataHook = closeIt;
        if (std::strcmp(where, "message") == 0) recorder.messageHook = closeIt;
        if (std::strcmp(where, "lost") == 0) recorder.lostHook = closeIt;
        ASSERT_EQ(tcp.open(recorder), TAVIM_OK) << tavim_last_error();
        tcp.device = nullptr;  // the callback closes it
        ASSERT_TRUE(tcp.peer.send(streamOf(0, 10)));
        if (std::strcmp(where, "lost") == 0) tcp.peer.close();
        ASSERT_EQ(closedInside.get_future().wait_for(10s), std::future_status::ready);
        if (tcp.peer.valid()) {
            EXPECT_TRUE(tcp.peer.waitClosed());  // the link went with the close
        }
        std::this_thread::sleep_for(20ms);  // room for a late callback to show
        EXPECT_EQ(closes.load(), 1);
        EXPECT_EQ(recorder.late(), 0);
    }
}

TEST(InlineDelivery, NoCallbackAfterCloseFromAnotherThreadDuringAFlood) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        HandleRecorder recorder;
        InlineTcp tcp;
        ASSERT_EQ(tcp.open(recorder), TAVIM_OK) << tavim_last_error();
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            for (uint32_t n = 0; !stop && tcp.peer.send(streamOf(n, 100)); n += 100) {
            }
        });
        ASSERT_TRUE(recorder.waitForData(200));
        EXPECT_EQ(tavim_close(tcp.device), TAVIM_OK);
        tcp.device = nullptr;
        recorder.closed();
        std::this_thread::sleep_for(20ms);  // room for a late callback to show
        EXPECT_EQ(recorder.late(), 0);
        stop = true;
        tcp.peer.shutdownSending();  // ends a send blocked on the closed link
        flood.join();
    }
}

// While the callback runs nothing more is read: the peer's bytes pile up in
// the socket buffers until its sends stop; once the callback returns
// everything arrives, in order.
TEST(InlineDelivery, ASlowCallbackHoldsATcpPeerAndNothingIsLost) {
    HandleRecorder recorder;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> first{true};
    recorder.dataHook = [&](tavim_device*) {
        if (first.exchange(false)) released.wait_for(30s);
    };
    InlineTcp tcp;
    ASSERT_EQ(tcp.open(recorder), TAVIM_OK) << tavim_last_error();
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        for (uint32_t n = 0; n < 2000000 && tcp.peer.send(streamOf(n, 1000)); n += 1000) sent = n + 1000;
    });
    // The sender stalls: no further progress for a while.
    uint32_t seen = 0;
    for (int calm = 0; calm < 5;) {
        std::this_thread::sleep_for(100ms);
        const uint32_t now = sent.load();
        calm = now == seen ? calm + 1 : 0;
        seen = now;
    }
    EXPECT_LT(seen, 2000000u);
    EXPECT_EQ(recorder.data().size(), 1u);
    go.set_value();
    sender.join();
    ASSERT_TRUE(recorder.waitForData(sent.load(), 60s));
    const std::vector<Bytes> data = recorder.data();
    for (uint32_t n = 0; n < data.size(); ++n) ASSERT_EQ(numberOf(data[n]), n);
}

#if !defined(_WIN32)
TEST(InlineDelivery, SerialFramesInOrderAndACloseFromInsideLeavesNothingAfter) {
    tavim::test::PtyDevice pty;
    HandleRecorder recorder;
    std::promise<void> closedInside;
    recorder.dataHook = [&](tavim_device* device) {
        if (recorder.data().size() == 300) {
            EXPECT_EQ(tavim_close(device), TAVIM_OK);
            recorder.closed();
            closedInside.set_value();
        }
    };
    pty.send(serialLinesOf(0, 5));  // waiting before the open: delivered first
    tavim_device* device = nullptr;
    ASSERT_EQ(openInline("Serial://PORT=" + pty.path(), recorder, &device), TAVIM_OK) << tavim_last_error();
    for (uint32_t n = 5; n < 320; n += 5) pty.send(serialLinesOf(n, 5));
    ASSERT_EQ(closedInside.get_future().wait_for(20s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);  // room for a late callback to show
    EXPECT_EQ(recorder.late(), 0);
    const std::vector<Bytes> data = recorder.data();
    ASSERT_EQ(data.size(), 300u);
    for (uint32_t n = 0; n < data.size(); ++n) ASSERT_EQ(numberOf(data[n]), n);
}
#endif

}  // namespace

// <tavim/tavim.hpp> as a host uses it, against a loopback TCP peer: errors
// and their codes, owned messages, queue mode with request and receive,
// handlers that capture, throw, close their own device or outlive a move,
// listing and watching.
#include <gtest/gtest.h>
#include <tavim/tavim.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_output_capture.h"
#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using Bytes = std::vector<std::uint8_t>;

#if __cplusplus >= 202002L && defined(__cpp_lib_span)
static_assert(std::is_same_v<tavim::bytes_view, std::span<const std::uint8_t>>, "C++20 uses std::span");
#endif
// A device can be handed over but not duplicated. A move that cannot throw lets a std::vector of
// devices grow without losing one halfway.
static_assert(!std::is_copy_constructible_v<tavim::device> && std::is_nothrow_move_constructible_v<tavim::device>);
static_assert(std::is_error_code_enum_v<tavim::errc>);

// A whole message of type 3 without a C2 element: 9 bytes, with n as its one payload byte.
Bytes notification(std::uint8_t n) { return {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x05, 0xC4, 0x01, n}; }
// c1 and c2 are written as one byte each, so they must be within 0 to 255 to come back unchanged.
Bytes response(int c1, int c2, std::uint8_t n) {
    return {0xC0, 0x01, 0x02, 0xC1, 0x01, static_cast<std::uint8_t>(c1), 0xC2, 0x01, static_cast<std::uint8_t>(c2),
            0xC4, 0x01, n};
}

// Records what handlers are given; every wait has a limit.
struct Seen {
    // Guards the four records below: handlers fill them while the test's own thread waits on them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> data;
    std::vector<tavim::message> messages;
    std::vector<std::error_code> lost;
    std::string order;  // d(ata), l(ost), r(estored), as they came
    // Runs f with the lock held and wakes the waiter afterwards, so a waiter sees an entry and its
    // letter in order together.
    template <class F>
    void add(F f) {
        std::lock_guard<std::mutex> hold(lock);
        f();
        changed.notify_all();
    }
    // Tests p before the first wait, so an event that has already come is not missed. p runs with
    // the lock held and must not take it again. The result is false if p still fails after 10
    // seconds.
    template <class P>
    bool waitFor(P p) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, p);
    }
    // The lambdas keep a pointer to this object, so a Seen must be declared before the device that
    // uses it and stay in place while handlers can run.
    tavim::handlers handlers() {
        tavim::handlers h;
        // The view is copied into a Bytes of its own, because a view does not own the bytes it
        // shows. The comma puts both changes into one locked step.
        h.data = [this](tavim::bytes_view b) { add([&] { data.emplace_back(b.begin(), b.end()), order += 'd'; }); };
        h.message = [this](const tavim::message& m) { add([&] { messages.push_back(m); }); };
        h.lost = [this](std::error_code ec) { add([&] { lost.push_back(ec), order += 'l'; }); };
        h.restored = [this] { add([&] { order += 'r'; }); };
        return h;
    }
};

// The checks go through std::error_code, so they cover the conversion from errc, the category and
// the mapping to std::errc together. Three codes have no portable condition and are marked with
// std::errc{}.
TEST(CppErrors, EveryCodeHasItsErrcNameAndPortableCondition) {
    struct Case {
        tavim::errc e;
        int code;
        std::errc condition;  // std::errc{} for none
    };
    const Case cases[] = {
        {tavim::errc::argument, TAVIM_E_ARGUMENT, std::errc::invalid_argument},
        {tavim::errc::no_transport, TAVIM_E_NO_TRANSPORT, std::errc{}},
        {tavim::errc::not_found, TAVIM_E_NOT_FOUND, std::errc::no_such_device},
        {tavim::errc::busy, TAVIM_E_BUSY, std::errc::device_or_resource_busy},
        {tavim::errc::access, TAVIM_E_ACCESS, std::errc::permission_denied},
        {tavim::errc::settings, TAVIM_E_SETTINGS, std::errc{}},
        {tavim::errc::refused, TAVIM_E_REFUSED, std::errc::connection_refused},
        {tavim::errc::timeout, TAVIM_E_TIMEOUT, std::errc::timed_out},
        {tavim::errc::closed, TAVIM_E_CLOSED, std::errc::connection_aborted},
        {tavim::errc::send, TAVIM_E_SEND, std::errc{}},
        {tavim::errc::too_large, TAVIM_E_TOO_LARGE, std::errc::message_size},
        {tavim::errc::memory, TAVIM_E_MEMORY, std::errc::not_enough_memory},
    };
    for (const Case& c : cases) {
        const std::error_code ec = c.e;  // through is_error_code_enum
        SCOPED_TRACE(tavim_error_name(c.code));
        EXPECT_EQ(ec.value(), c.code);
        // Compared by address, since std::error_code treats two categories as equal only when they
        // are the same object.
        EXPECT_EQ(&ec.category(), &tavim::category());
        EXPECT_STREQ(ec.category().name(), "tavim");
        EXPECT_FALSE(ec.message().empty());
        EXPECT_EQ(ec, c.e);
        if (c.condition != std::errc{}) {
            EXPECT_EQ(ec, c.condition);
        }
        // No row maps to io_error, so this catches a mapping that would match conditions it should
        // not.
        EXPECT_NE(ec, std::errc::io_error);
    }
}

TEST(CppErrors, OpenThrowsWithTheLibrarysTextOrSetsTheErrorCode) {
    try {
        tavim::device::open("IP://127.0.0.1:0");
        // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
        FAIL() << "no throw";
    } catch (const tavim::error& e) {
        EXPECT_EQ(e.code(), tavim::errc::argument);
        EXPECT_EQ(e.tavim_code(), TAVIM_E_ARGUMENT);
        // The exception's text must name the address that was refused, not just the kind of error.
        EXPECT_NE(std::string(e.what()).find("IP://127.0.0.1:0"), std::string::npos) << e.what();
    }
    // Each error_code form, none throwing; the device stays empty.
    std::error_code ec;
    tavim::device d = tavim::device::open("Bogus://x", ec);
    EXPECT_EQ(ec, tavim::errc::no_transport);
    EXPECT_FALSE(d);
    EXPECT_NE(tavim::last_error().find("Bogus://x"), std::string::npos) << tavim::last_error();
    // Cleared so that the next check cannot pass on the code left by the call before.
    ec.clear();
    d = tavim::device::open("IP://127.0.0.1:0", tavim::handlers{}, ec);
    EXPECT_EQ(ec, tavim::errc::argument);
    tavim::options bad;
    bad.queue_deliveries = 0;
    // A listener that really accepts, so that queue_deliveries = 0 is the one thing the library
    // can refuse.
    LoopbackListener listener;
    d = tavim::device::open(listener.address(), tavim::handlers{}, bad, ec);
    EXPECT_EQ(ec, tavim::errc::argument);
    EXPECT_FALSE(d);
    // An empty device refuses its calls with errc::argument.
    EXPECT_THROW(d.send_hex("C0"), tavim::error);
    // Unlike a send, closing an empty device is allowed.
    EXPECT_NO_THROW(d.close());
}

TEST(CppMessages, RequestAndParseGiveOwnedCopies) {
    const tavim::message ask = tavim::message::request(0x01, 0x10, {0xAA, 0xBB});
    EXPECT_EQ(ask.type, TAVIM_MESSAGE_REQUEST);
    EXPECT_EQ(ask.c1, 0x01);
    EXPECT_EQ(ask.c2, 0x10);
    EXPECT_EQ(ask.payload, (Bytes{0xAA, 0xBB}));
    // The message carries its wire form next to the fields: 3 bytes for each header element and 4
    // for the payload element.
    EXPECT_EQ(ask.bytes, (Bytes{0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x02, 0xAA, 0xBB}));
    const Bytes wire = response(0x02, 0x20, 0x07);
    const tavim::message parsed = tavim::message::parse(wire);
    EXPECT_EQ(parsed.type, TAVIM_MESSAGE_RESPONSE);
    EXPECT_EQ(parsed.c1, 0x02);
    EXPECT_EQ(parsed.c2, 0x20);
    EXPECT_EQ(parsed.tag, TAVIM_TAG_PAYLOAD);
    EXPECT_EQ(parsed.payload, Bytes{0x07});
    EXPECT_EQ(parsed.bytes, wire);
    // The payload argument may be left out; the message then has an empty payload.
    EXPECT_TRUE(tavim::message::request(1, 2).payload.empty());
}

TEST(CppQueueMode, SendReceiveRequestAndLoss) {
    LoopbackListener listener;
    // No handlers are given, so deliveries are queued until receive or request takes them.
    tavim::device device = tavim::device::open(listener.address());
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    EXPECT_EQ(device.address(), listener.address());

    device.send_hex("c00101");
    device.send(Bytes{0xC1, 0x01});
    device.send(tavim::message::request(0x03, 0x30));
    // The two sends arrive as one run of 5 bytes: TCP keeps the order of the bytes but not the
    // borders between sends.
    EXPECT_EQ(peer.receive(5), (Bytes{0xC0, 0x01, 0x01, 0xC1, 0x01}));
    const tavim::message built = tavim::message::request(0x03, 0x30);
    EXPECT_EQ(peer.receive(built.bytes.size()), built.bytes);

    // A zero timeout looks once and comes back with no value; running out of time in receive is
    // not an exception, while in request it is.
    EXPECT_EQ(device.receive(0ms), std::nullopt);
    // A request passes over a notification, which stays for receive.
    auto answer = std::async(std::launch::async, [&] { return device.request(0x04, 0x40, {0x01}, 5s); });
    // Built from the same arguments as the request on the other thread, which gives the exact
    // bytes and the count to read.
    const tavim::message asked = tavim::message::request(0x04, 0x40, {0x01});
    // Reading the request first makes sure it has been sent before the two messages go back. If
    // the test stops here, the future's destructor waits for the request, at most about its 5
    // seconds.
    ASSERT_EQ(peer.receive(asked.bytes.size()), asked.bytes);
    ASSERT_TRUE(peer.send(notification(1)));
    ASSERT_TRUE(peer.send(response(0x04, 0x40, 2)));
    const tavim::message got = answer.get();
    EXPECT_EQ(got.type, TAVIM_MESSAGE_RESPONSE);
    EXPECT_EQ(got.payload, Bytes{2});
    EXPECT_EQ(device.receive(5s), notification(1));

    // A delivery larger than the first buffer comes whole.
    Bytes big{0xC0, 0x01, 0x03, 0xC4, 0x82, 0x27, 0x10};
    // The length 82 27 10 is 10000, so with 7 bytes in front of the value the message has 10007
    // bytes.
    big.resize(big.size() + 10000, 0x5A);
    ASSERT_TRUE(peer.send(big));
    EXPECT_EQ(device.receive(5s), big);

    try {
        // The peer does not answer, so the 50 ms run out. The code is compared with
        // std::errc::timed_out, which shows that hosts can test for the portable condition.
        device.request(0x05, 0x50, {}, 50ms);
        FAIL() << "no throw";
    } catch (const tavim::error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
        EXPECT_NE(std::string(e.what()).find("no response"), std::string::npos) << e.what();
    }

    peer.close();
    try {
        // The loss has to end this call with an exception, which sets it apart from a timeout,
        // where receive returns no value.
        device.receive(10s);
        FAIL() << "no throw";
    } catch (const tavim::error& e) {
        EXPECT_EQ(e.code(), tavim::errc::closed);
        EXPECT_NE(std::string(e.what()).find("lost"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(device.wait_handle());  // ready now, until the close
}

// Only a call seen to wait can meet the close: one about to begin must not.
TEST(CppQueueMode, ACloseOnAnotherThreadEndsABlockedRequest) {
    LoopbackListener listener;
    tavim::device device = tavim::device::open(listener.address());
    PeerLink peer = listener.accept();
    // Turns a throwing call into its code. A call that returns normally gives the empty code,
    // which fails the comparison with closed at the end.
    const auto code = [](auto call) {
        try {
            call();
        } catch (const tavim::error& e) {
            return e.code();
        }
        return std::error_code();
    };
    // The timeout passed is -1 ms: it is the close, and not a time limit, that has to end this
    // call.
    auto requesting = std::async(std::launch::async, [&] { return code([&] { device.request(1, 2, {}, -1ms); }); });
    const tavim::message asked = tavim::message::request(1, 2);
    ASSERT_EQ(peer.receive(asked.bytes.size()), asked.bytes);  // the request waits now
    device.close();
    // The wait has a limit of its own, so a request that does not end makes the test fail at this
    // line.
    ASSERT_EQ(requesting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(requesting.get(), tavim::errc::closed);
}

TEST(CppHandlers, StateSurvivesMovesOfTheDevice) {
    LoopbackListener listener;
    Seen seen;
    // A vector is used because growing it moves its devices to new memory while the link is open.
    std::vector<tavim::device> devices;
    devices.push_back(tavim::device::open(listener.address(), seen.handlers()));
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.send(notification(1)));
    ASSERT_TRUE(seen.waitFor([&] { return seen.messages.size() == 1; }));
    // Moved twice (the vector grows, then out of it) while the link runs.
    for (int i = 0; i < 8; ++i) devices.emplace_back();
    tavim::device moved = std::move(devices.front());
    // The device moved from is empty, though it still sits in the vector.
    EXPECT_FALSE(devices.front());
    ASSERT_TRUE(peer.send(notification(2)));
    ASSERT_TRUE(seen.waitFor([&] { return seen.messages.size() == 2; }));
    // Index 1 is the message sent after the moves, so it shows that the handlers and the state
    // they capture still work.
    EXPECT_EQ(seen.messages[1].payload, Bytes{2});
    EXPECT_EQ(seen.data[1], notification(2));
    // With handlers there is no queue: wait_handle and receive refuse.
    EXPECT_THROW(moved.wait_handle(), tavim::error);
    EXPECT_THROW(moved.receive(0ms), tavim::error);
    peer.close();
    // The loss comes as one call of the lost handler, with the same code that a receive in queue
    // mode would throw.
    ASSERT_TRUE(seen.waitFor([&] { return seen.lost.size() == 1; }));
    EXPECT_EQ(seen.lost[0], tavim::errc::closed);
}

TEST(CppHandlers, AThrownExceptionIsReportedOnTheDebugOutputAndDeliveryGoesOn) {
    tavim::test::DebugOutputCapture capture;
    LoopbackListener listener;
    std::atomic<int> calls{0};
    std::promise<void> second;
    tavim::handlers h;
    // The first call throws and the second sets the promise, so the wait below succeeds only if
    // delivery went on after the exception. A third call would make set_value throw, so the test
    // sends just two messages.
    h.data = [&](tavim::bytes_view) {
        if (++calls == 1) throw std::runtime_error("handler failure 17");
        second.set_value();
    };
    // An int has no what(), so this one has to be reported with the other text.
    h.message = [](const tavim::message&) { throw 42; };
    tavim::device device = tavim::device::open(listener.address(), h);
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.send(notification(1)));
    ASSERT_TRUE(peer.send(notification(2)));
    ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
    device.close();
    const std::string output = capture.take();
    EXPECT_NE(output.find("tavim.hpp: the data handler threw an exception: handler failure 17"), std::string::npos)
        << output;
    EXPECT_NE(output.find("tavim.hpp: the message handler threw an exception that is not a std::exception"),
              std::string::npos)
        << output;
}

// A handler closes, or drops, its own device: the handlers' state stays until
// the handler has returned (ASan sees a use after free otherwise).
TEST(CppHandlers, AHandlerMayCloseOrDropItsOwnDevice) {
    // Runs all four pairings of inline or not with close or drop, since the two ways of ending the
    // device and the two ways of calling the handler can differ in when the state is freed.
    for (const bool inlineCallbacks : {false, true}) {
        for (const bool drop : {false, true}) {
            SCOPED_TRACE(std::to_string(inlineCallbacks) + "/" + std::to_string(drop));
            LoopbackListener listener;
            // Created empty before the handler, so that the handler can capture it by reference
            // and end it from inside.
            tavim::device device;
            std::promise<void> done;
            // 100 characters do not fit a string's inner buffer in the usual libraries, so they
            // are on the heap, where ASan notices a read after the free.
            std::string capture(100, 'x');  // state the handler reads after its close
            tavim::handlers h;
            // The string is captured by value and so belongs to the handler's state; it is read
            // after the close or drop, which is the moment under test.
            h.data = [&device, &done, capture, drop](tavim::bytes_view) {
                if (drop) device = tavim::device();
                else device.close();
                EXPECT_EQ(capture.size(), 100u);
                done.set_value();
            };
            tavim::options o;
            o.inline_callbacks = inlineCallbacks;
            // The peer sends nothing until this assignment is done, so the handler does not run
            // while device is still being set.
            device = tavim::device::open(listener.address(), std::move(h), o);
            PeerLink peer = listener.accept();
            ASSERT_TRUE(peer.send(notification(1)));
            ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
            // The peer must see the link end as well. The device is empty both after a close and
            // after a drop.
            EXPECT_TRUE(peer.waitClosed());
            EXPECT_FALSE(device);
        }
    }
}

// A peer that goes away and comes back on the same port: lost, then
// restored, then the new link's deliveries; sends work on the same device.
TEST(CppHandlers, RestoredComesAfterLostWhenAReconnectingDeviceIsBack) {
    // Held by pointer so that it can be destroyed and made again in the middle of the test; the
    // port is saved first because the new one must use the same.
    auto listener = std::make_unique<LoopbackListener>();
    const int port = listener->port();
    Seen seen;
    tavim::options o;
    o.reconnect = true;
    o.reconnect_max = 200ms;
    tavim::device device = tavim::device::open(listener->address(), seen.handlers(), o);
    PeerLink peer = listener->accept();
    ASSERT_TRUE(peer.send(notification(1)));
    ASSERT_TRUE(seen.waitFor([&] { return seen.order == "d"; }));
    // The listener goes before the link. In the other order a quick reconnect could still reach
    // the old listener, and the state after the loss would not last long enough to check.
    listener.reset();
    peer.close();
    ASSERT_TRUE(seen.waitFor([&] { return seen.order == "dl"; })) << seen.order;
    // Between lost and restored a send is refused with an exception; it is not kept for later.
    EXPECT_THROW(device.send(notification(9)), tavim::error);
    listener = std::make_unique<LoopbackListener>(16, port);
    peer = listener->accept(10s);
    ASSERT_TRUE(peer.valid());
    // An accepted connection at the peer does not yet mean that the handler has run, so the test
    // waits for the r before it sends.
    ASSERT_TRUE(seen.waitFor([&] { return seen.order == "dlr"; })) << seen.order;
    ASSERT_TRUE(peer.send(notification(2)));
    ASSERT_TRUE(seen.waitFor([&] { return seen.order == "dlrd"; })) << seen.order;
    EXPECT_EQ(seen.data[1], notification(2));
    device.send(notification(3));
    EXPECT_EQ(peer.receive(notification(3).size()), notification(3));
    device.close();
    // Closing the device oneself adds no l: lost is for links that end from the other side.
    EXPECT_EQ(seen.order, "dlrd");
}

// Every member of tavim_open_options reaches the library: a value out of
// range is errc::argument naming that member.
TEST(CppOptions, EachMemberReachesTheLibraryAndIdleTakesEffect) {
    // A setter that spoils one option, and the piece of the error text that must name it. Lambdas
    // without captures convert to the plain function pointer.
    struct Case {
        void (*set)(tavim::options&);
        const char* named;
    };
    // The texts use the names of the C interface and the converted number, so a value put in the
    // wrong member or the wrong unit would not match. The first row is refused because handlers{}
    // has no handler set.
    const Case cases[] = {
        {[](tavim::options& o) { o.inline_callbacks = true; }, "TAVIM_OPEN_INLINE without events"},
        {[](tavim::options& o) { o.connect_timeout = 0ms; }, "connect_timeout_ms is 0"},
        {[](tavim::options& o) { o.send_timeout = 600001ms; }, "send_timeout_ms is 600001"},
        {[](tavim::options& o) { o.idle = 0ms; }, "idle_ms is 0"},
        {[](tavim::options& o) { o.queue_deliveries = 0; }, "queue_deliveries is 0"},
        {[](tavim::options& o) { o.queue_bytes = -1; }, "queue_bytes is -1"},
        {[](tavim::options& o) { o.reconnect_max = 99ms; }, "reconnect_max_ms is 99"},
        {[](tavim::options& o) { o.keepalive = 999ms; }, "keepalive_ms is 999"},
        {[](tavim::options& o) { o.spin = 10001us; }, "spin_us is 10001"},
    };
    LoopbackListener listener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        // Fresh options for each row, so that one bad value stands alone among the defaults.
        tavim::options o;
        c.set(o);
        try {
            tavim::device::open(listener.address(), tavim::handlers{}, o);
            // Unlike FAIL, this records the failure and lets the remaining rows run.
            ADD_FAILURE() << "opened";
        } catch (const tavim::error& e) {
            EXPECT_EQ(e.code(), tavim::errc::argument);
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // A message that ends in its C3 element is whole after idle: with 3 s it
    // is not there after 1.2 s, then it is.
    const Bytes headerOnly = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00};
    tavim::options o;
    o.idle = 3000ms;
    // 0 is accepted here although 999 is refused above, so 0 lies outside the ordinary range
    // check.
    o.keepalive = 0ms;
    o.spin = 0us;  // in range, and a receive that never polls still gets its delivery
    o.reconnect = true;
    tavim::device device = tavim::device::open(listener.address(), tavim::handlers{}, o);
    PeerLink peer = listener.accept();
    ASSERT_TRUE(peer.send(headerOnly));
    // 1.2 s is well short of the 3 s asked for, so a library that ignored the option and used a
    // much shorter idle time would deliver here and fail the test.
    EXPECT_EQ(device.receive(1200ms), std::nullopt);
    EXPECT_EQ(device.receive(10s), std::optional<Bytes>(headerOnly));
}

TEST(CppListing, ListAndWatchRefuseAnotherTypeAndStopCleanly) {
    // The number of serial ports depends on the machine, so just the call's success is checked,
    // not what it lists.
    EXPECT_NO_THROW(tavim::list(TAVIM_CONNECTION_SERIAL));
    try {
        tavim::list(99);
        FAIL() << "no throw";
    } catch (const tavim::error& e) {
        EXPECT_EQ(e.code(), tavim::errc::argument);
    }
    EXPECT_THROW(tavim::watch(99, [](const tavim::device_info&, bool) {}), tavim::error);
    // What the listing has now comes as arrivals first.
    const std::size_t listed = tavim::list(TAVIM_CONNECTION_SERIAL).size();
    // These three are declared before the watch, so they are destroyed after it and the callback's
    // references stay valid.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<tavim::device_info> arrived;
    // The flag is true for an arrival. A departure is not recorded, but it still wakes the waiter.
    tavim::watch w(TAVIM_CONNECTION_SERIAL, [&](const tavim::device_info& d, bool in) {
        std::lock_guard<std::mutex> hold(lock);
        if (in) arrived.push_back(d);
        changed.notify_all();
    });
    EXPECT_TRUE(w);
    // The callback refers to the locals above and not to w, so it goes on working after the move.
    tavim::watch moved = std::move(w);
    EXPECT_FALSE(w);
    EXPECT_TRUE(moved);
    {
        std::unique_lock<std::mutex> hold(lock);
        // The result is not checked here: if the time runs out, the count compared further down
        // reports it.
        changed.wait_for(hold, 10s, [&] { return arrived.size() >= listed; });
    }
    // Called with the lock free, because a callback still running needs the lock to finish.
    moved.stop();
    std::lock_guard<std::mutex> hold(lock);
    // At least, and not exactly: a port may have been added between the listing and the watch.
    EXPECT_GE(arrived.size(), listed);
    for (const tavim::device_info& d : arrived) EXPECT_FALSE(d.address.empty());
}

}  // namespace

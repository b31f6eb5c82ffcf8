// tavim_request through the shared library, against a loopback TCP peer that
// reads each request and answers as the test says: in queue mode, with the
// callbacks on the delivery thread and inline.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devices/handle_recorder.h"
#include "support/loopback_peer.h"
#include "support/records.h"

namespace {

using namespace std::chrono_literals;
using tavim::test::HandleRecorder;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;
using tavim::test::RecordPtr;
using Bytes = std::vector<uint8_t>;

// Gives the whole message as it goes over the wire. Tests use it both for what the peer sends and
// for what a queue delivery must equal, since a delivery holds the full message and not just its
// payload.
Bytes messageBytes(int type, int c1, int c2, Bytes payload) {
    const RecordPtr r(CreateTAVIMMessage(type, c1, c2, TAVIM_TAG_PAYLOAD, payload.data(),
                                         static_cast<int32_t>(payload.size())));
    return tavim::test::messageBytesOf(*r);
}
Bytes response(int c1, int c2, Bytes payload) { return messageBytes(TAVIM_MESSAGE_RESPONSE, c1, c2, std::move(payload)); }
// The notifications made here share one C1/C2 pair, so the tests tell them apart by payload alone.
Bytes notification(Bytes payload) { return messageBytes(TAVIM_MESSAGE_NOTIFICATION, 0x05, 0x01, std::move(payload)); }
RecordPtr requestRecord(int c1, int c2, Bytes payload = {0x01}) {
    return RecordPtr(CreateTAVIMRequestMessage(c1, c2, TAVIM_TAG_PAYLOAD, payload.data(),
                                               static_cast<int32_t>(payload.size())));
}

// The result of one tavim_request, the response's numbers and payload.
struct Answer {
    int result = 1;
    int c1 = 0, c2 = 0, type = 0;
    Bytes payload;
    bool responseNull = false;
    std::string error;  // tavim_last_error on the asking thread, on a failure
};
Answer ask(tavim_device* device, int c1, int c2, int timeoutMs, Bytes payload = {0x01}) {
    const RecordPtr request = requestRecord(c1, c2, std::move(payload));
    TAVIMMessageRecord* got = reinterpret_cast<TAVIMMessageRecord*>(&got);  // must be overwritten
    Answer a;
    a.result = tavim_request(device, request.get(), timeoutMs, &got);
    // Since got starts out non-null, true here means the call itself set it to null, not that it
    // was left alone.
    a.responseNull = got == nullptr;
    // Read right here because ask often runs on a std::async thread, and the test thread could not
    // fetch that thread's error text later.
    if (a.result != TAVIM_OK) a.error = tavim_last_error();
    if (got != nullptr) {
        a.type = got->messageType;
        a.c1 = got->headerC1;
        a.c2 = got->headerC2;
        // The payload has to be taken out before the release below; the record must not be touched
        // after it.
        a.payload = tavim::test::payloadOf(*got);
        ReleaseTAVIMMessage(got);  // the caller's record
    }
    return a;
}

// A device on a loopback peer; the peer reads requests of a known length.
struct Rig {
    LoopbackListener listener;
    PeerLink peer;
    tavim_device* device = nullptr;
    HandleRecorder recorder;
    // Without callbacks the events pointer is null, which puts the handle in queue mode. A
    // queueDeliveries of 0 keeps the default from tavim_open_options_init.
    int open(bool callbacks, int flags = 0, int queueDeliveries = 0) {
        tavim_open_options options;
        tavim_open_options_init(&options);
        options.flags = flags;
        if (queueDeliveries > 0) options.queue_deliveries = queueDeliveries;
        const tavim_events events = recorder.events();
        const int result =
            tavim_open_ex(listener.address().c_str(), &options, callbacks ? &events : nullptr, &recorder, &device);
        // The listener's backlog completes the TCP connect, so the open can return before this
        // accept runs on the same thread. After a failed open there is nothing to accept.
        if (result == TAVIM_OK) peer = listener.accept();
        return result;
    }
    // Waits for the request (C1, C2, payload 01) to reach the peer.
    bool readRequest(int c1, int c2) {
        // Rebuilds the request with the default payload, so it matches only an ask that used the
        // default too. It asks for exactly that many bytes, which leaves a following request for
        // the next call.
        const Bytes expected = tavim::test::messageBytesOf(*requestRecord(c1, c2));
        return peer.receive(expected.size()) == expected;
    }
    // The device is closed before the members go, so the recorder still exists for callbacks that
    // run up to the close. A test that closes the device itself must set the pointer to null
    // first.
    ~Rig() {
        if (device != nullptr) tavim_close(device);
    }
};

// A time-out or an error gives empty bytes, so the comparison in the test fails instead of
// hanging.
Bytes receiveOne(tavim_device* device) {
    uint8_t buffer[256];
    int length = 0;
    if (tavim_receive(device, 5000, buffer, sizeof buffer, &length) != TAVIM_OK) return {};
    return Bytes(buffer, buffer + length);
}

// Looks at the wait handle with a zero time limit and takes nothing from the queue.
bool waitHandleReady(tavim_device* device) {
#if defined(_WIN32)
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(tavim_wait_handle(device)), 0) == WAIT_OBJECT_0;
#else
    // poll returns the number of ready descriptors: 1 when ready, 0 when not, and -1 on an error,
    // which also counts as not ready.
    pollfd p{static_cast<int>(tavim_wait_handle(device)), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
#endif
}

// A response must fit in type, C1 and C2 together. Of the five messages the peer sends, only the
// one with payload BE EF does, so the queue must give the other four in wire order: A1, A2, A3,
// A4.
TEST(Request, QueueModeTakesTheResponseAndKeepsWhatItPassesOverInOrder) {
    Rig rig;
    ASSERT_EQ(rig.open(false), TAVIM_OK) << tavim_last_error();
    ASSERT_FALSE(waitHandleReady(rig.device));
    // The future is declared after the rig, so on an early return its destructor waits for the
    // asking thread before the rig closes the device.
    auto answer = std::async(std::launch::async, [&] { return ask(rig.device, 0x01, 0x10, 5000); });
    // The peer answers only once it has the request. A response sent earlier could arrive before
    // anyone waits for it and end up in the queue.
    ASSERT_TRUE(rig.readRequest(0x01, 0x10));
    // Before the response: a notification, a response to another C2, a
    // notification of type 2's C1/C2 but type 3; after it one more.
    const std::vector<Bytes> passed = {notification({0xA1}), response(0x01, 0x11, {0xA2}),
                                       messageBytes(TAVIM_MESSAGE_NOTIFICATION, 0x01, 0x10, {0xA3})};
    for (const Bytes& b : passed) ASSERT_TRUE(rig.peer.send(b));
    ASSERT_TRUE(rig.peer.send(response(0x01, 0x10, {0xBE, 0xEF})));
    ASSERT_TRUE(rig.peer.send(notification({0xA4})));
    const Answer a = answer.get();
    ASSERT_EQ(a.result, TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(a.type, TAVIM_MESSAGE_RESPONSE);
    EXPECT_EQ(a.c1, 0x01);
    EXPECT_EQ(a.c2, 0x10);
    EXPECT_EQ(a.payload, (Bytes{0xBE, 0xEF}));
    for (const Bytes& b : passed) EXPECT_EQ(receiveOne(rig.device), b);
    // The request may return before this last notification has arrived. Receiving it here waits
    // for it, and only then does the check for an empty queue mean anything.
    EXPECT_EQ(receiveOne(rig.device), notification({0xA4}));
    // The queue is empty now, the response never went into it.
    EXPECT_FALSE(waitHandleReady(rig.device));
    // A time limit of 0 only looks, so this confirms through tavim_receive what the wait handle
    // said.
    uint8_t buffer[64];
    int length = 0;
    EXPECT_EQ(tavim_receive(rig.device, 0, buffer, sizeof buffer, &length), TAVIM_E_TIMEOUT);
}

TEST(Request, QueueModeResponseIsNotHeldBackByAFullQueue) {
    Rig rig;
    ASSERT_EQ(rig.open(false, 0, 2), TAVIM_OK) << tavim_last_error();
    // Two notifications fill a queue of two; nobody takes them meanwhile.
    ASSERT_TRUE(rig.peer.send(notification({0})));
    // Both notifications go out before the request is made, so on the one TCP stream they are
    // ahead of the response and the queue is at its limit of two when the response comes.
    ASSERT_TRUE(rig.peer.send(notification({1})));
    auto answer = std::async(std::launch::async, [&] { return ask(rig.device, 0x02, 0x20, 5000); });
    ASSERT_TRUE(rig.readRequest(0x02, 0x20));
    ASSERT_TRUE(rig.peer.send(response(0x02, 0x20, {0x42})));
    ASSERT_TRUE(rig.peer.send(notification({2})));
    const Answer a = answer.get();
    ASSERT_EQ(a.result, TAVIM_OK) << tavim_last_error();
    EXPECT_EQ(a.payload, Bytes{0x42});
    // The third notification came while nobody was receiving and the queue was full. It must still
    // arrive, after 0 and 1.
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(receiveOne(rig.device), notification({i}));
}

// Callbacks on the delivery thread and inline: the response reaches the
// callbacks too, in order with what came before it.
TEST(Request, WithCallbacksTheResponseAlsoReachesTheCallbacksInOrder) {
    for (const int flags : {0, static_cast<int>(TAVIM_OPEN_INLINE)}) {
        SCOPED_TRACE(flags);
        Rig rig;
        ASSERT_EQ(rig.open(true, flags), TAVIM_OK) << tavim_last_error();
        auto answer = std::async(std::launch::async, [&] { return ask(rig.device, 0x03, 0x30, 5000); });
        ASSERT_TRUE(rig.readRequest(0x03, 0x30));
        ASSERT_TRUE(rig.peer.send(notification({0x01})));
        ASSERT_TRUE(rig.peer.send(response(0x03, 0x30, {0x02})));
        const Answer a = answer.get();
        ASSERT_EQ(a.result, TAVIM_OK) << tavim_last_error();
        EXPECT_EQ(a.payload, Bytes{0x02});
        // The callbacks had both before the request returned.
        const auto messages = rig.recorder.messages();
        // Read without waitForMessages: a wait here would hide a callback that ran only after the
        // request had returned.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].type, TAVIM_MESSAGE_NOTIFICATION);
        EXPECT_EQ(messages[1].type, TAVIM_MESSAGE_RESPONSE);
        EXPECT_EQ(messages[1].payload, Bytes{0x02});
        // Each message reaches the data callback as well as the message callback, so two messages
        // make two data deliveries.
        EXPECT_EQ(rig.recorder.data().size(), 2u);
    }
}

TEST(Request, ConcurrentRequestsEachGetTheirOwnResponseTheOldestFirst) {
    for (const bool callbacks : {false, true}) {
        SCOPED_TRACE(callbacks);
        Rig rig;
        ASSERT_EQ(rig.open(callbacks), TAVIM_OK) << tavim_last_error();
        // Two requests of the same C1/C2, the first surely the older one.
        auto first = std::async(std::launch::async, [&] { return ask(rig.device, 0x04, 0x40, 5000); });
        // The peer holds the first request before the second thread starts. The two are the same
        // byte for byte, so nothing on the wire could tell their order afterwards.
        ASSERT_TRUE(rig.readRequest(0x04, 0x40));
        auto second = std::async(std::launch::async, [&] { return ask(rig.device, 0x04, 0x40, 5000); });
        ASSERT_TRUE(rig.readRequest(0x04, 0x40));
        // Eight more of their own C2, answered in reverse order.
        constexpr int kOthers = 8;
        std::vector<std::future<Answer>> others;
        for (int i = 0; i < kOthers; ++i) {
            // i is captured by value because the loop changes it while the threads are starting.
            others.push_back(std::async(std::launch::async, [&, i] { return ask(rig.device, 0x05, i, 5000); }));
        }
        // The eight requests arrive in no fixed order, so only the byte count is checked. One
        // request's size times eight is enough as long as C2 values 0 to 7 encode to the same
        // length.
        const Bytes one = tavim::test::messageBytesOf(*requestRecord(0x05, 0));
        ASSERT_EQ(rig.peer.receive(one.size() * kOthers).size(), one.size() * kOthers);
        // C2 7 is answered first with payload 57 and C2 0 last with 50, so matching by arrival
        // order would hand out wrong payloads.
        for (int i = kOthers - 1; i >= 0; --i) {
            ASSERT_TRUE(rig.peer.send(response(0x05, i, {static_cast<uint8_t>(0x50 + i)})));
        }
        // Both responses fit both waiting requests. The older request must take 01, which leaves
        // 02 for the second.
        ASSERT_TRUE(rig.peer.send(response(0x04, 0x40, {0x01})));
        ASSERT_TRUE(rig.peer.send(response(0x04, 0x40, {0x02})));
        EXPECT_EQ(first.get().payload, Bytes{0x01});
        EXPECT_EQ(second.get().payload, Bytes{0x02});
        for (int i = 0; i < kOthers; ++i) {
            // For i = 3 the answer must carry C2 3 and payload 53.
            const Answer a = others[static_cast<std::size_t>(i)].get();
            EXPECT_EQ(a.result, TAVIM_OK);
            EXPECT_EQ(a.c2, i);
            EXPECT_EQ(a.payload, Bytes{static_cast<uint8_t>(0x50 + i)});
        }
    }
}

TEST(Request, TimeOutLeavesALateResponseAsAnOrdinaryDelivery) {
    Rig rig;
    ASSERT_EQ(rig.open(false), TAVIM_OK) << tavim_last_error();
    // The peer does not answer, so the 100 ms run out. ask runs on the test thread here, which is
    // why tavim_last_error can be read directly below.
    const Answer a = ask(rig.device, 0x06, 0x60, 100);
    EXPECT_EQ(a.result, TAVIM_E_TIMEOUT);
    EXPECT_TRUE(a.responseNull);
    EXPECT_NE(std::string(tavim_last_error()).find("no response"), std::string::npos) << tavim_last_error();
    // The time-out does not take the request back: its bytes have still reached the peer.
    ASSERT_TRUE(rig.readRequest(0x06, 0x60));
    // No request waits for this C1/C2 any more, so the response goes into the queue like any other
    // message.
    ASSERT_TRUE(rig.peer.send(response(0x06, 0x60, {0x07})));
    EXPECT_EQ(receiveOne(rig.device), response(0x06, 0x60, {0x07}));
}

TEST(Request, LossWhileWaitingEndsTheRequestInEveryMode) {
    for (const auto& [callbacks, flags] : {std::pair{false, 0}, std::pair{true, 0}, std::pair{true, 1}}) {
        SCOPED_TRACE(std::to_string(callbacks) + "/" + std::to_string(flags));
        Rig rig;
        ASSERT_EQ(rig.open(callbacks, flags), TAVIM_OK) << tavim_last_error();
        auto answer = std::async(std::launch::async, [&] { return ask(rig.device, 0x07, 0x70, 10000); });
        ASSERT_TRUE(rig.readRequest(0x07, 0x70));
        // The request is known to be out and has up to 10 s left, so TAVIM_E_CLOSED can only come
        // from the loss; running out of time would give TAVIM_E_TIMEOUT.
        rig.peer.close();
        const Answer a = answer.get();
        EXPECT_EQ(a.result, TAVIM_E_CLOSED);
        EXPECT_TRUE(a.responseNull);
        EXPECT_EQ(a.error, std::string(tavim_device_error(rig.device)))
            << "the loss's reason, as a send gives it";
        // Once lost, a new request fails at once.
        EXPECT_EQ(ask(rig.device, 0x07, 0x70, 10000).result, TAVIM_E_CLOSED);
    }
}

// A close (or a shutdown) on another thread wakes a request that waits
// without a limit at once, in every mode, and returns once it has left.
TEST(Request, CloseOnAnotherThreadEndsTheWait) {
    for (const bool shutdownFirst : {false, true}) {
        for (const auto& [callbacks, flags] : {std::pair{false, 0}, std::pair{true, 0}, std::pair{true, 1}}) {
            SCOPED_TRACE(std::to_string(shutdownFirst) + "/" + std::to_string(callbacks) + "/" + std::to_string(flags));
            Rig rig;
            ASSERT_EQ(rig.open(callbacks, flags), TAVIM_OK) << tavim_last_error();
            // With -1 the request has no time limit of its own, so only the shutdown or the close
            // can end it.
            auto answer = std::async(std::launch::async, [&] { return ask(rig.device, 0x08, 0x80, -1); });
            ASSERT_TRUE(rig.readRequest(0x08, 0x80));
            const auto start = std::chrono::steady_clock::now();
            if (shutdownFirst) {
                EXPECT_EQ(tavim_shutdown(rig.device), TAVIM_OK);
                // After a shutdown the request must end before the close is called. wait_for
                // leaves the result in the future, so the get further down still works.
                ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
            }
            EXPECT_EQ(tavim_close(rig.device), TAVIM_OK);
            // Keeps the rig's destructor from closing the handle a second time.
            rig.device = nullptr;
            // The clock started before the shutdown, so in that case the one second covers both
            // calls.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
            ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(answer.get().result, TAVIM_E_CLOSED);
        }
    }
}

// tavim_shutdown wakes every waiting receive and request and keeps the
// handle: a call that begins afterwards returns TAVIM_E_CLOSED at once.
TEST(Request, ShutdownEndsEveryWaitAndKeepsTheHandleForLaterCalls) {
    Rig rig;
    ASSERT_EQ(rig.open(false), TAVIM_OK) << tavim_last_error();
    auto answer = std::async(std::launch::async, [&] { return ask(rig.device, 0x0A, 0xA0, -1); });
    auto received = std::async(std::launch::async, [&] {
        uint8_t buffer[64];
        int length = 0;
        return tavim_receive(rig.device, -1, buffer, sizeof buffer, &length);
    });
    // This shows that the request is out, but nothing shows that the receive has begun. Either way
    // it must return TAVIM_E_CLOSED, since a call that starts after the shutdown does so too.
    ASSERT_TRUE(rig.readRequest(0x0A, 0xA0));
    EXPECT_EQ(tavim_shutdown(rig.device), TAVIM_OK);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get().result, TAVIM_E_CLOSED);
    EXPECT_EQ(received.get(), TAVIM_E_CLOSED);
    // The shutdown ends the connection itself, although the handle is still open.
    EXPECT_TRUE(rig.peer.waitClosed());

    const Answer late = ask(rig.device, 0x0A, 0xA0, 5000);
    EXPECT_EQ(late.result, TAVIM_E_CLOSED);
    EXPECT_NE(std::string(tavim_last_error()).find("closed"), std::string::npos) << tavim_last_error();
    uint8_t buffer[8];
    int length = 0;
    // A receive that waited for its 5 s would return TAVIM_E_TIMEOUT, so the code shows that it
    // did not.
    EXPECT_EQ(tavim_receive(rig.device, 5000, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
    EXPECT_EQ(tavim_send_hex(rig.device, "C0"), TAVIM_E_CLOSED);
    EXPECT_EQ(tavim_address(rig.device), rig.listener.address());
    // A second shutdown of the same handle is allowed and reports success again.
    EXPECT_EQ(tavim_shutdown(rig.device), TAVIM_OK);
    EXPECT_EQ(tavim_shutdown(nullptr), TAVIM_E_ARGUMENT);
}

TEST(Request, FromInsideTheDevicesOwnCallbackIsRefused) {
    for (const int flags : {0, static_cast<int>(TAVIM_OPEN_INLINE)}) {
        SCOPED_TRACE(flags);
        Rig rig;
        std::promise<int> inside;
        // A second set_value on the promise would throw, so only the first delivery makes the
        // request.
        std::atomic<bool> once{false};
        // Set before the open because a callback can run as soon as the device exists. A request
        // that waited in here would hold the thread that has to run the callbacks for its own
        // response.
        rig.recorder.dataHook = [&](tavim_device* device) {
            if (!once.exchange(true)) inside.set_value(ask(device, 0x09, 0x90, 1000).result);
        };
        auto result = inside.get_future();
        ASSERT_EQ(rig.open(true, flags), TAVIM_OK) << tavim_last_error();
        ASSERT_TRUE(rig.peer.send(notification({0x01})));
        // Waiting with a limit first makes a hook that never runs fail the test; get alone would
        // block for good.
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), TAVIM_E_ARGUMENT);
    }
}

TEST(Request, RefusesNullArgumentsAndRecordsThatAreNotRequests) {
    Rig rig;
    ASSERT_EQ(rig.open(false), TAVIM_OK) << tavim_last_error();
    const RecordPtr request = requestRecord(0x01, 0x01);
    const RecordPtr notice(CreateTAVIMMessage(TAVIM_MESSAGE_NOTIFICATION, 1, 1, TAVIM_TAG_PAYLOAD, nullptr, 0));
    // Only the type is filled in, so this record passes as a request by its type and has to be
    // refused for what it lacks.
    TAVIMMessageRecord empty{};
    empty.messageType = TAVIM_MESSAGE_REQUEST;
    TAVIMMessageRecord* got = nullptr;
    EXPECT_EQ(tavim_request(nullptr, request.get(), 100, &got), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_request(rig.device, nullptr, 100, &got), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_request(rig.device, request.get(), 100, nullptr), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_request(rig.device, notice.get(), 100, &got), TAVIM_E_ARGUMENT);
    EXPECT_NE(std::string(tavim_last_error()).find("not a request"), std::string::npos) << tavim_last_error();
    EXPECT_EQ(tavim_request(rig.device, &empty, 100, &got), TAVIM_E_ARGUMENT);
    // got began as null, so none of the refused calls has stored a record in it.
    EXPECT_EQ(got, nullptr);
    // Nothing went out for any of them.
    EXPECT_FALSE(rig.peer.waitForBytes(100ms));
}

}  // namespace

#pragma once
// SocketConnection: the iConnection for devices reached over TCP/IP.
//
// A reader thread receives the stream straight into the frame queue's block
// (up to framequeue::kRingSize bytes at once); each message the queue cuts
// out goes to dataCallback on a thread of its own, so two
// messages can reach the callback at once and in either order (at most
// DeliveryGate::kMaxInFlight at once; then the reader waits). The callbacks
// are installed before connectSocket starts the reader (setCallbacks), so
// none of the stream is read without them. A broken stream is reported once through disconnectCallback on the reader
// thread; close and delete may be called from inside that report and from
// inside a dataCallback.

#include <tavim/iConnection.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "transport/batch_delivery.h"
#include "transport/link_callbacks.h"
#include "transport/link_end.h"
#include "transport/open_result.h"
#include "transport/socket/delivery_gate.h"
#include "transport/line_counters.h"
#include "transport/socket/frame_queue.h"

namespace tavim {

class SocketConnection final : public iConnection, public CountedConnection {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};
    // A link the peer drops within this time after the connect counts as failed.
    static constexpr std::chrono::milliseconds kSettleTime{100};
    static constexpr int kTransportValue = 30000;
    // Longest a send waits while the peer takes none of its bytes.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};

    // idleCut: the frame queue's idle time (see framequeue).
    explicit SocketConnection(std::chrono::milliseconds idleCut = framequeue::kIdleDelay);
    // Closes first, so a connection may also be deleted while open.
    ~SocketConnection() override;

    // Clears both callbacks, ends the socket's I/O (a blocked send returns at
    // once), ends the reader and waits for the deliveries in progress, then
    // closes the socket. Once it returns no callback runs any more, except
    // when it was called from inside a delivery (which it does not wait for)
    // or on the reader, from inside the lost-link report (the reader then
    // ends on its return).
    void close() override;
    // Closes and connects again to the same host and port, keeping the
    // callbacks: 0, or TAVIM_STATUS_RECONNECT_FAILED.
    int reconnect() override;
    // Sends every byte, however long a peer that keeps taking them needs: 0,
    // TAVIM_STATUS_NOT_OPEN (closed, or the link was ended: close or an
    // earlier send's time-out ended the socket), or TAVIM_STATUS_FAILED
    // (nothing given, or the link failed). The reader finds a broken link. A peer that takes nothing
    // for kSendTimeout now holds part of a message: the link is ended then
    // and reported lost, and the send returns TAVIM_STATUS_TIMED_OUT. The
    // cause of a failure is left for the caller (transport/send_failure.h).
    int sendData(const uint8_t* data, int length, int reserved) override;
    // Replaces the data callback; a message read while there is none is dropped.
    void setDataCallback(DataCallback callback, void* context) override;
    std::shared_ptr<const LineCounters> lineCounters() const override;
    int getDeviceInfo(DeviceInfo* info) override;
    int getTransportValue() override { return kTransportValue; }

    // Connects to host (dotted IPv4; with setLinkSettings's hostNames also a
    // name or an IPv6 address) on the low 16 bits of port and starts the
    // reader. True when the link is up and the peer kept it for kSettleTime.
    // Only on a connection that is not connected. When it fails, failure
    // (when given) gets the fault and the cause, without the address.
    bool connectSocket(const std::string& host, int port, OpenFailure* failure = nullptr);
    void setAddress(const char* text) { storeAddress(text); }
    // Before connectSocket: where messages go and the lost link is reported.
    // With in-order delivery, callbacks.batch gets each read's messages at
    // once, as views into the reader's block, instead of one by one.
    void setCallbacks(const LinkCallbacks& callbacks);
    // Before connectSocket: hand each message to dataCallback on the reader
    // itself, one at a time in stream order, instead of on a thread per
    // message. The callback then holds up reading while it runs (so a slow
    // owner slows the peer through TCP flow control), and it must not close
    // or delete the connection: it runs inside the reader's own work. With a
    // batch callback set as well, each read's messages go to it at once.
    void setInOrderDelivery(bool inOrder) { inOrder_ = inOrder; }
    // Before connectSocket: the connect limit and the send limit, in place of
    // kConnectTimeout and kSendTimeout.
    void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds send) {
        connectTimeout_ = connect;
        sendTimeout_ = send;
    }
    // Before connectSocket: where the connection notes why its link ended
    // (the peer closed it, the system's error, a send that gave up) before
    // it reports the loss.
    void setLinkEnd(std::shared_ptr<LinkEnd> end) { linkEnd_ = std::move(end); }
    // Before connectSocket: how the host is read and the link kept watch on.
    void setLinkSettings(const platform::ConnectSettings& settings) { linkSettings_ = settings; }

private:
    void readerLoop();
    // Reads into the frame queue without handing anything out until until;
    // false when the stream ended first (the loss is then the open's answer).
    bool readWhileSettling(std::chrono::steady_clock::time_point until);
    void onConnectionLost();
    void deliverBatch(const FrameBatch& batch);
    void deliverFrame(std::vector<uint8_t> frame);
    // Starts the thread that hands one message to callback.
    void startDelivery(DataCallback callback, void* context, std::vector<uint8_t> frame);

    platform::TcpSocket socket_;
    std::thread reader_;
    std::string host_;
    int port_ = 0;

    // Guards the callback fields against the reader and the delivery (the
    // owner writes disconnectCallback directly, before any loss can matter),
    // and the two flags below.
    std::mutex stateLock_;
    std::condition_variable lostSignal_;
    bool lost_ = false;      // the reader found the stream broken
    bool settling_ = false;  // connectSocket still decides; a loss is not reported
    // Until when the reader keeps what arrives (set before the reader starts).
    std::chrono::steady_clock::time_point settleUntil_;
    bool closed_ = false;    // close has begun; nothing is handed out

    BatchCallback batchCallback_ = nullptr;  // under stateLock_
    void* batchContext_ = nullptr;
    bool inOrder_ = false;
    std::chrono::milliseconds connectTimeout_ = kConnectTimeout;
    std::chrono::milliseconds sendTimeout_ = kSendTimeout;
    std::shared_ptr<LinkEnd> linkEnd_;
    platform::ConnectSettings linkSettings_;
    std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();

    std::shared_ptr<LineCounters> counters_ = std::make_shared<LineCounters>();

    // Last member: destroyed first, while what its handler uses still exists.
    framequeue frameQueue_;
};

}  // namespace tavim

#pragma once
// SocketConnection: the iConnection for devices reached over TCP/IP.
//
// A reader thread receives the stream and feeds the frame queue; each message
// the queue cuts out goes to dataCallback on a thread of its own, so two
// messages can reach the callback at once and in either order (at most
// DeliveryGate::kMaxInFlight at once; then the reader waits). A broken
// stream is reported once through disconnectCallback on the reader thread;
// close and delete may be called from inside that report and from inside a
// dataCallback.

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
#include "transport/socket/delivery_gate.h"
#include "transport/socket/frame_queue.h"

namespace tavim {

class SocketConnection final : public iConnection {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};
    // A link the peer drops within this time after the connect counts as failed.
    static constexpr std::chrono::milliseconds kSettleTime{100};
    static constexpr int kTransportValue = 30000;

    SocketConnection();
    // Closes first, so a connection may also be deleted while open.
    ~SocketConnection() override;

    // Clears both callbacks, closes the socket and ends the reader (without
    // waiting when called on the reader itself, from inside the lost-link
    // report). A message whose delivery thread has started may still arrive.
    void close() override;
    // Closes and connects again to the same host and port, keeping the
    // callbacks: 0, or TAVIM_STATUS_RECONNECT_FAILED.
    int reconnect() override;
    // Sends every byte: 0, or TAVIM_STATUS_FAILED (nothing given, or the link
    // failed). The connection stays open either way; the reader finds a
    // broken link.
    int sendData(const uint8_t* data, int length, int reserved) override;
    void setDataCallback(DataCallback callback, void* context) override;
    int getDeviceInfo(DeviceInfo* info) override;
    int getTransportValue() override { return kTransportValue; }

    // Connects to host (dotted IPv4) on the low 16 bits of port and starts the
    // reader. True when the link is up and the peer kept it for kSettleTime.
    // Only on a connection that is not connected.
    bool connectSocket(const std::string& host, int port);
    void setAddress(const char* text) { storeAddress(text); }

private:
    void readerLoop();
    void onConnectionLost();
    void deliverFrame(std::vector<uint8_t> frame);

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

    std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();

    // Last member: destroyed first, while what its handler uses still exists.
    framequeue frameQueue_;
};

}  // namespace tavim

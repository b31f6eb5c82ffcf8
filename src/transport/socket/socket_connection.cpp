#include "transport/socket/socket_connection.h"

#include <array>
#include <system_error>
#include <utility>

#include "platform/debug_output.h"
#include "transport/socket/socket_users.h"

namespace tavim {

SocketConnection::SocketConnection()
    : frameQueue_([this](std::vector<uint8_t> frame) { deliverFrame(std::move(frame)); }) {
    addSocketUser();
}

SocketConnection::~SocketConnection() {
    close();
    removeSocketUser();
}

void SocketConnection::setDataCallback(DataCallback callback, void* context) {
    std::lock_guard<std::mutex> hold(stateLock_);
    dataCallback = callback;
    dataContext = context;
}

int SocketConnection::getDeviceInfo(DeviceInfo* info) {
    (void)info;
    return -1;
}

bool SocketConnection::connectSocket(const std::string& host, int port) {
    if (reader_.joinable()) return false;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        lost_ = false;
        settling_ = true;
    }
    if (!socket_.connect(host.c_str(), static_cast<uint16_t>(port), kConnectTimeout)) return false;
    host_ = host;
    port_ = port;
    try {
        reader_ = std::thread(&SocketConnection::readerLoop, this);
    } catch (const std::system_error&) {
        socket_.close();
        return false;
    }
    bool lost = false;
    {
        std::unique_lock<std::mutex> hold(stateLock_);
        lostSignal_.wait_for(hold, kSettleTime, [this] { return lost_; });
        lost = lost_;
        settling_ = false;
    }
    if (lost) {
        // The peer accepted and dropped the link at once: no usable device.
        reader_.join();
        socket_.close();
        return false;
    }
    return true;
}

void SocketConnection::readerLoop() {
    std::array<uint8_t, framequeue::kRingSize> buffer;
    for (;;) {
        const long received = socket_.receive(buffer.data(), buffer.size());
        if (received <= 0) break;
        bool wanted = false;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            wanted = dataCallback != nullptr;
        }
        if (!wanted) continue;  // nobody listens: the bytes are dropped
        try {
            frameQueue_.appendBytes(buffer.data(), static_cast<int>(received));
            frameQueue_.extractFrames();
        } catch (...) {
            // A message that cannot be handed out is lost; the stream goes on.
        }
    }
    try {
        onConnectionLost();
    } catch (...) {
        // An owner's handler that throws ends nothing but its own report.
    }
    // The owner may have deleted the connection inside the report: nothing
    // here touches it any more.
}

void SocketConnection::onConnectionLost() {
    DisconnectCallback report = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        lost_ = true;
        lostSignal_.notify_all();
        // While connectSocket still decides, the loss is its answer, not a
        // report: an owner's handler must not close the connection under it.
        if (settling_) return;
        report = disconnectCallback;
        context = disconnectContext;
    }
    if (report == nullptr) return;
    const char* text = getAddress();
    report(text, 1, context);
}

void SocketConnection::deliverFrame(std::vector<uint8_t> frame) {
    DataCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        callback = dataCallback;
        context = dataContext;
    }
    if (callback == nullptr) return;
    if (!gate_->enter()) return;
    iConnection* source = this;
    // The thread gets everything it needs by value and never reads the
    // connection, so it may outlive it (a host that closes from inside the
    // callback, or a close while the thread starts).
    try {
        std::thread([callback, context, source, gate = gate_, frame = std::move(frame)]() mutable {
            try {
                callback(source, frame.data(), static_cast<int>(frame.size()), context);
            } catch (...) {
            }
            gate->leave();
        }).detach();
    } catch (const std::system_error&) {
        gate_->leave();
        platform::debugOutput("SocketConnection: no thread for a received message; it is dropped");
    }
}

void SocketConnection::close() {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        dataCallback = nullptr;
        disconnectCallback = nullptr;
    }
    gate_->close();      // a reader waiting to hand over a message stops waiting
    socket_.shutdown();  // the reader's recv returns; with no callback it reports nothing
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();  // called from inside the lost-link report: the reader ends on return
        } else {
            reader_.join();
        }
    }
    socket_.close();
    // What is left of the ended stream must not run into the next one.
    frameQueue_.clear();
}

int SocketConnection::reconnect() {
    DataCallback data = nullptr;
    void* dataOwner = nullptr;
    DisconnectCallback lost = nullptr;
    void* lostOwner = nullptr;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        data = dataCallback;
        dataOwner = dataContext;
        lost = disconnectCallback;
        lostOwner = disconnectContext;
    }
    close();
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        dataCallback = data;
        dataContext = dataOwner;
        disconnectCallback = lost;
        disconnectContext = lostOwner;
    }
    gate_->open();
    return connectSocket(host_, port_) ? TAVIM_STATUS_OK : TAVIM_STATUS_RECONNECT_FAILED;
}

int SocketConnection::sendData(const uint8_t* data, int length, int reserved) {
    (void)reserved;
    if (data == nullptr || length <= 0) return TAVIM_STATUS_FAILED;
    return socket_.sendAll(data, static_cast<std::size_t>(length)) ? TAVIM_STATUS_OK : TAVIM_STATUS_FAILED;
}

}  // namespace tavim

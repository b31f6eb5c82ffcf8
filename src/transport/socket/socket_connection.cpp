#include "transport/socket/socket_connection.h"

#include <system_error>
#include <utility>

#include "platform/debug_output.h"
#include "platform/detached_thread.h"
#include "transport/thread_mark.h"
#include "transport/send_failure.h"
#include "transport/socket/socket_users.h"

namespace tavim {

SocketConnection::SocketConnection(std::chrono::milliseconds idleCut)
    : frameQueue_(framequeue::BatchHandler([this](const FrameBatch& batch) { deliverBatch(batch); }), idleCut,
                  framequeue::IdleTimer::byOwner) {
    frameQueue_.setDiscardHandler([this](framequeue::Discard what, std::size_t bytes) {
        switch (what) {
        case framequeue::Discard::beforeStart: noteDroppedBytes(*counters_, address, bytes, "before a C0"); break;
        case framequeue::Discard::tooLong:
            noteDroppedMessage(*counters_, address,
                               "longer than " + std::to_string(framequeue::kMaxMessageSize) + " B (" +
                                   std::to_string(bytes) + " B dropped)");
            break;
        case framequeue::Discard::unfinished:
            noteDroppedMessage(*counters_, address,
                               "unfinished when the stream went idle or ended (" + std::to_string(bytes) + " B)");
            break;
        }
    });
    addSocketUser();
}

std::shared_ptr<const LineCounters> SocketConnection::lineCounters() const { return counters_; }

SocketConnection::~SocketConnection() {
    close();
    removeSocketUser();
}

void SocketConnection::setDataCallback(DataCallback callback, void* context) {
    std::lock_guard<std::mutex> hold(stateLock_);
    dataCallback = callback;
    dataContext = context;
}

void SocketConnection::setCallbacks(const LinkCallbacks& callbacks) {
    std::lock_guard<std::mutex> hold(stateLock_);
    dataCallback = callbacks.data;
    dataContext = callbacks.dataContext;
    batchCallback_ = callbacks.batch;
    batchContext_ = callbacks.batchContext;
    disconnectCallback = callbacks.lost;
    disconnectContext = callbacks.lostContext;
}

int SocketConnection::getDeviceInfo(DeviceInfo* info) {
    (void)info;
    return -1;
}

bool SocketConnection::connectSocket(const std::string& host, int port, OpenFailure* failure) {
    if (reader_.joinable()) return false;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        lost_ = false;
        settling_ = true;
        settleUntil_ = std::chrono::steady_clock::now() + kSettleTime;
        closed_ = false;
    }
    platform::Failure refused;
    if (!socket_.connect(host.c_str(), static_cast<uint16_t>(port), connectTimeout_, &refused, linkSettings_)) {
        noteFailure(failure, refused.fault, refused.message);
        return false;
    }
    host_ = host;
    port_ = port;
    try {
        reader_ = std::thread(&SocketConnection::readerLoop, this);
    } catch (const std::system_error& error) {
        socket_.close();
        noteFailure(failure, platform::Fault::memory, std::string("cannot start the reader thread: ") + error.what());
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
        noteFailure(failure, platform::Fault::refused, "the peer closed the link at once");
        return false;
    }
    return true;
}

bool SocketConnection::readWhileSettling(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        if (frameQueue_.heldBytes() >= framequeue::kRingSize) {
            // Enough waits here; what more the peer sends waits in the
            // system's buffers until the open is decided.
            std::unique_lock<std::mutex> hold(stateLock_);
            lostSignal_.wait_until(hold, until, [this] { return closed_; });
            return !closed_;
        }
        std::pair<uint8_t*, std::size_t> room{nullptr, 0};
        try {
            room = frameQueue_.receiveRoom(framequeue::kLeastRoom, framequeue::kRingSize);
        } catch (...) {
        }
        if (room.second == 0) return true;  // the main loop says why
        const auto wait = std::max(std::chrono::milliseconds(1),
                                   std::chrono::ceil<std::chrono::milliseconds>(until - now));
        std::string failure;
        const long received = socket_.receive(room.first, room.second, wait, &failure);
        if (received == platform::TcpSocket::kTimedOut) continue;
        if (received <= 0) {
            if (linkEnd_ != nullptr) {
                if (received == 0) linkEnd_->note(std::string(address) + ": the peer closed the connection");
                else if (!failure.empty()) linkEnd_->note(std::string(address) + ": " + failure);
            }
            return false;
        }
        frameQueue_.received(static_cast<std::size_t>(received));
    }
}

void SocketConnection::readerLoop() {
    const ThreadMark mark(this, ThreadMark::Role::reader);
    // While connectSocket still decides whether the peer keeps the link, what
    // arrives stays in the frame queue: handed out now, it would wait for the
    // open its owner is still inside, and this thread must stay free to see
    // a peer that drops the link at once (the open then fails, and what it
    // sent goes with the connection).
    if (!readWhileSettling(settleUntil_)) {
        onConnectionLost();
        return;
    }
    try {
        frameQueue_.extractFrames();
    } catch (...) {
    }
    for (;;) {
        // The reader runs the frame queue's idle pass itself: it waits for
        // bytes no longer than the pass is due, so no timer thread is needed.
        std::optional<std::chrono::milliseconds> wait;
        if (const auto due = frameQueue_.idleDeadline()) {
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()) +
                   std::chrono::milliseconds(1);
        }
        // Straight into the frame queue's block, which its messages are
        // handed out from in place.
        std::pair<uint8_t*, std::size_t> room{nullptr, 0};
        try {
            room = frameQueue_.receiveRoom(framequeue::kLeastRoom, framequeue::kRingSize);
        } catch (...) {
        }
        if (room.second == 0) {
            if (linkEnd_ != nullptr) linkEnd_->note(std::string(address) + ": out of memory for received bytes");
            break;
        }
        std::string failure;
        const long received = socket_.receive(room.first, room.second, wait, &failure);
        if (received == platform::TcpSocket::kTimedOut) {
            try {
                frameQueue_.runDueIdlePass();
            } catch (...) {
            }
            continue;
        }
        if (received <= 0) {
            if (linkEnd_ != nullptr) {
                // A send that gave up has noted its cause first; that one stays.
                if (received == 0) linkEnd_->note(std::string(address) + ": the peer closed the connection");
                else if (!failure.empty()) linkEnd_->note(std::string(address) + ": " + failure);
            }
            // The stream is over, so is the message at its end: one that ends
            // in its C3 element (no payload) is whole now, not dropped.
            try {
                frameQueue_.runIdlePass();
            } catch (...) {
            }
            break;
        }
        try {
            frameQueue_.received(static_cast<std::size_t>(received));
            frameQueue_.extractFrames();
        } catch (...) {
            // A message that cannot be handed out is lost; the stream goes on.
        }
    }
    // What arrived before the end reaches the owner before the loss does.
    gate_->waitIdleUnlessClosed();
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

void SocketConnection::deliverBatch(const FrameBatch& batch) {
    if (inOrder_) {
        BatchCallback callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            if (closed_) return;
            if (batchCallback_ != nullptr && dataCallback != nullptr) {
                callback = batchCallback_;
                context = batchContext_;
            }
        }
        if (callback != nullptr) {
            const ThreadMark mark(this, ThreadMark::Role::delivery);
            try {
                callback(this, batch, context);
            } catch (...) {
            }
            return;
        }
    }
    for (std::size_t i = 0; i < batch.count; ++i) {
        const FrameView& f = batch.frames[i];
        try {
            deliverFrame(std::vector<uint8_t>(f.bytes, f.bytes + f.length));
        } catch (...) {
            // A message that cannot be handed out is lost; the rest go on.
        }
    }
}

void SocketConnection::deliverFrame(std::vector<uint8_t> frame) {
    DataCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // Closed, or opened without a data callback: nobody takes it.
        if (closed_ || dataCallback == nullptr) return;
        callback = dataCallback;
        context = dataContext;
    }
    startDelivery(callback, context, std::move(frame));
}

void SocketConnection::startDelivery(DataCallback callback, void* context, std::vector<uint8_t> frame) {
    iConnection* source = this;
    if (inOrder_) {
        // On the reader. Close joins it, so it waits for this delivery
        // without the gate.
        const ThreadMark mark(source, ThreadMark::Role::delivery);
        try {
            callback(source, frame.data(), static_cast<int>(frame.size()), context);
        } catch (...) {
        }
        return;
    }
    if (!gate_->enter()) return;
    // The thread gets everything it needs by value and never reads the
    // connection, so it may outlive it (a host that closes from inside the
    // callback, which does not wait for that delivery).
    bool started = false;
    try {
        started = platform::startDetachedThread([callback, context, source, gate = gate_, frame = std::move(frame)]() mutable {
            {
                const ThreadMark mark(source, ThreadMark::Role::delivery);
                try {
                    callback(source, frame.data(), static_cast<int>(frame.size()), context);
                } catch (...) {
                }
            }
            gate->leave();
        });
    } catch (...) {
        // No memory for the thread's work.
    }
    if (!started) {
        gate_->leave();
        platform::debugOutput("SocketConnection: no thread for a received message; it is dropped");
    }
}

void SocketConnection::close() {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        dataCallback = nullptr;
        disconnectCallback = nullptr;
        batchCallback_ = nullptr;
        closed_ = true;
        lostSignal_.notify_all();  // a reader that waits for the open to settle
    }
    gate_->close();      // a reader waiting to hand over a message stops waiting
    socket_.shutdown();  // the reader's recv and a blocked send return; with no callback nothing is reported
    if (reader_.joinable()) {
        if (ThreadMark::inside(this, ThreadMark::Role::reader)) {
            reader_.detach();  // called from inside the lost-link report: the reader ends on return
        } else {
            reader_.join();
        }
    }
    // Deliveries in progress finish first, unless this close comes from
    // inside one of them: that one cannot end while we wait, and another may
    // wait for what the caller holds. They hold nothing of the connection.
    if (!ThreadMark::inside(this, ThreadMark::Role::delivery)) gate_->waitIdle();
    socket_.close();
    // What is left of the ended stream must not run into the next one.
    frameQueue_.clear();
}

int SocketConnection::reconnect() {
    // close lets go of the link's callbacks; the new link keeps them.
    LinkCallbacks kept;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        kept.data = dataCallback;
        kept.dataContext = dataContext;
        kept.batch = batchCallback_;
        kept.batchContext = batchContext_;
        kept.lost = disconnectCallback;
        kept.lostContext = disconnectContext;
    }
    close();
    setCallbacks(kept);
    gate_->open();
    return connectSocket(host_, port_) ? TAVIM_STATUS_OK : TAVIM_STATUS_RECONNECT_FAILED;
}

int SocketConnection::sendData(const uint8_t* data, int length, int reserved) {
    (void)reserved;
    if (data == nullptr || length <= 0) {
        noteSendFailure("nothing to send");
        return TAVIM_STATUS_FAILED;
    }
    std::string cause;
    switch (socket_.sendAll(data, static_cast<std::size_t>(length), sendTimeout_, &cause)) {
    case platform::Fault::none: return TAVIM_STATUS_OK;
    case platform::Fault::closed:
        noteSendFailure("the connection is closed");
        return TAVIM_STATUS_NOT_OPEN;
    case platform::Fault::lost:
        // The peer closed or reset the link; the reader meets that end as
        // well and reports the loss. Noted first, the send's finding is the
        // cause whichever of the two comes first.
        if (linkEnd_ != nullptr) linkEnd_->note(std::string(address) + ": " + cause);
        noteSendFailure("cannot send: " + cause, true);
        return TAVIM_STATUS_FAILED;
    case platform::Fault::timedOut: break;
    default:
        noteSendFailure("cannot send: " + cause);
        return TAVIM_STATUS_FAILED;
    }
    // The peer has part of a message and the rest would run into whatever is
    // sent next: the link is of no use any more. Ending it makes the reader
    // report it lost; the cause is the reason the link ended.
    const std::string why = noBytesTakenText(sendTimeout_);
    platform::debugOutput(("SocketConnection: " + why + "; the link is ended").c_str());
    noteSendFailure(why + "; the link is ended", true);
    if (linkEnd_ != nullptr) linkEnd_->note(std::string(address) + ": " + why);
    socket_.shutdown();
    return TAVIM_STATUS_TIMED_OUT;
}

}  // namespace tavim

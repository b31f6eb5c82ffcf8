#include "devices/handle_device.h"

#include <cstring>
#include <system_error>
#include <vector>

#include "codec/tavim_message.h"

namespace tavim {
namespace {

tavim_events copyOf(const tavim_events* events) {
    tavim_events copy{};
    if (events != nullptr) copy = *events;
    return copy;
}

// The record of a message parsed from bytes, pointing into them: the host
// borrows it for the call, so nothing is copied.
TAVIMMessageRecord borrowedRecord(std::vector<uint8_t>& bytes) {
    MessageView m;
    parseMessageView(bytes.data(), static_cast<int32_t>(bytes.size()), m);
    TAVIMMessageRecord r{};
    r.messageType = m.messageType;
    r.headerC1 = m.headerC1;
    r.headerC2 = m.headerC2;
    r.headerC3 = m.headerC3;
    r.dataTag = m.dataTag;
    // Offsets into bytes, which the record may point into as they are ours.
    r.data = m.data == nullptr ? nullptr : bytes.data() + (m.data - bytes.data());
    r.dataLength = m.dataLength;
    r.messageBytes = m.messageBytes == nullptr ? nullptr : bytes.data();
    r.messageLength = m.messageBytes == nullptr ? 0 : m.messageLength;
    return r;
}

constexpr uint8_t kMessageStart = 0xC0;  // a TAVIM message leads with its type element

}  // namespace

HandleDevice::HandleDevice(const tavim_events* events, void* user)
    : events_(copyOf(events)), user_(user), queueMode_(events == nullptr) {}

HandleDevice::~HandleDevice() {
    // A handle is closed before it goes; this only covers a failed open.
    queue_.close();
    if (deliverer_.joinable()) {
        if (onDeliveryThread()) deliverer_.detach();
        else deliverer_.join();
    }
}

int HandleDevice::open(const std::string& address, tavim_device* handle, OpenFailure& failure) {
    handle_ = handle;
    address_ = address;
    if (!queueMode_) {
        queue_.hold();  // until startDelivering
        try {
            // The delivery thread holds the state too: a close from inside a
            // callback frees the handle, not what the thread runs on.
            deliverer_ = std::thread([self = shared_from_this()] { self->deliverLoop(); });
            delivererId_ = deliverer_.get_id();
        } catch (const std::system_error&) {
            noteFailure(&failure, TAVIM_E_MEMORY, address + ": no thread for the device's deliveries");
            return TAVIM_E_MEMORY;
        }
    }
    OpenOptions options;
    options.inOrderDelivery = true;
    options.strictAddresses = true;
    if (link_.open(address, options, &failure) == DeviceLink::OpenResult::opened) {
        const std::string picked = link_.connectionAddress();
        if (!picked.empty()) address_ = picked;
        return TAVIM_OK;
    }
    noteFailure(&failure, TAVIM_E_NO_TRANSPORT, address + ": no transport or connection module accepts the address");
    close();
    return failure.code;
}

void HandleDevice::startDelivering() { queue_.release(); }

void HandleDevice::close() {
    closed_ = true;
    queue_.close();
    link_.close(true);
    if (deliverer_.joinable()) {
        // From inside a callback: the delivery thread ends when the callback
        // returns, holding its own share of the state.
        if (onDeliveryThread()) deliverer_.detach();
        else deliverer_.join();
    }
    // A receiver on another thread leaves with TAVIM_E_CLOSED before the
    // handle goes.
    std::unique_lock<std::mutex> hold(receiversLock_);
    receiversLeft_.wait(hold, [this] { return receivers_ == 0; });
}

void HandleDevice::linkLost() { lost_ = true; }

void HandleDevice::linkStopDelivering() { queue_.stopTaking(true); }

void HandleDevice::linkReceived(iConnection*, uint8_t* bytes, int length) {
    // Waits while the queue is full: the transport stops reading meanwhile.
    queue_.put(bytes, length > 0 && bytes != nullptr ? static_cast<std::size_t>(length) : 0);
}

void HandleDevice::deliverLoop() {
    std::deque<std::vector<uint8_t>> batch;
    for (;;) {
        const DeliveryQueue::Take took = queue_.takeAll(batch);
        if (took == DeliveryQueue::Take::closed) return;
        if (took == DeliveryQueue::Take::ended) {
            if (lost_ && !closed_ && events_.lost != nullptr) {
                try {
                    events_.lost(handle_, TAVIM_E_CLOSED, user_);
                } catch (...) {
                }
            }
            return;
        }
        for (auto& bytes : batch) {
            if (closed_) break;
            deliver(bytes);
        }
    }
}

void HandleDevice::deliver(std::vector<uint8_t>& bytes) {
    const int length = static_cast<int>(bytes.size());
    if (events_.data != nullptr && !closed_) {
        try {
            events_.data(handle_, bytes.data(), length, user_);
        } catch (...) {
        }
    }
    if (events_.message != nullptr && !closed_ && length > 0 && bytes[0] == kMessageStart) {
        try {
            const TAVIMMessageRecord record = borrowedRecord(bytes);
            events_.message(handle_, &record, user_);
        } catch (...) {
        }
    }
}

int HandleDevice::send(const uint8_t* bytes, int length, std::string* why) {
    if (sendTimedOut_) {
        // The transport ended the link; its loss may not have been handled yet.
        if (why) *why = address_ + ": the link is lost (a send timed out)";
        return TAVIM_E_CLOSED;
    }
    int status = 0;
    switch (link_.send(bytes, length, &status)) {
    case DeviceLink::SendResult::sent: return TAVIM_OK;
    case DeviceLink::SendResult::noConnection:
        if (why) *why = address_ + (lost_ ? ": the link is lost" : ": the device is closed");
        return TAVIM_E_CLOSED;
    case DeviceLink::SendResult::error:
        if (why) *why = address_ + ": the send failed inside the library";
        return TAVIM_E_SEND;
    case DeviceLink::SendResult::failed: break;
    }
    if (status == TAVIM_STATUS_TIMED_OUT) {
        sendTimedOut_ = true;
        if (why) *why = address_ + ": the peer took no bytes for 5 s; the link is ended";
        return TAVIM_E_TIMEOUT;
    }
    if (status == TAVIM_STATUS_TOO_LARGE) {
        if (why) *why = address_ + ": " + std::to_string(length) + " bytes do not fit one report";
        return TAVIM_E_TOO_LARGE;
    }
    if (why) *why = address_ + ": the transport's send failed (status " + std::to_string(status) + ")";
    return TAVIM_E_SEND;
}

int HandleDevice::receive(int timeoutMs, uint8_t* buffer, int capacity, int* length, std::string* why) {
    {
        std::lock_guard<std::mutex> hold(receiversLock_);
        ++receivers_;
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (timeoutMs >= 0) timeout = std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> bytes;
    std::size_t needed = 0;
    const DeliveryQueue::Take took =
        queue_.take(bytes, timeout, static_cast<std::size_t>(capacity > 0 ? capacity : 0), &needed);
    int result = TAVIM_OK;
    switch (took) {
    case DeliveryQueue::Take::delivery:
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        *length = static_cast<int>(bytes.size());
        break;
    case DeliveryQueue::Take::timedOut:
        if (why) *why = address_ + ": nothing arrived within " + std::to_string(timeoutMs) + " ms";
        result = TAVIM_E_TIMEOUT;
        break;
    case DeliveryQueue::Take::tooLarge:
        *length = static_cast<int>(needed);
        if (why) *why = address_ + ": the next delivery has " + std::to_string(needed) + " bytes, the buffer " +
                        std::to_string(capacity);
        result = TAVIM_E_TOO_LARGE;
        break;
    case DeliveryQueue::Take::ended:
    case DeliveryQueue::Take::closed:
        if (why) *why = address_ + (closed_ ? ": the device is closed" : ": the link is lost");
        result = TAVIM_E_CLOSED;
        break;
    }
    std::lock_guard<std::mutex> hold(receiversLock_);
    --receivers_;
    receiversLeft_.notify_all();
    return result;
}

}  // namespace tavim

namespace tavim {

void HandleDevice::stats(tavim_device_stats& out) const {
    const DeviceLink::Stats s = link_.stats();
    out.messages_in = s.messagesIn;
    out.messages_out = s.messagesOut;
    out.bytes_in = s.bytesIn;
    out.bytes_out = s.bytesOut;
    out.dropped_bytes = s.droppedBytes;
    out.dropped_messages = s.droppedMessages;
    out.crc_errors = s.crcErrors;
    out.queue_peak = queue_.peak();
    out.reconnects = 0;  // the link does not reconnect by itself
}

}  // namespace tavim

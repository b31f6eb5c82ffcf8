#include "devices/handle_device.h"

#include <cstring>
#include <utility>
#include <system_error>
#include <vector>

#include "codec/tavim_message.h"
#include "transport/thread_mark.h"

namespace tavim {
namespace {

tavim_events copyOf(const tavim_events* events) {
    tavim_events copy{};
    if (events != nullptr) copy = *events;
    return copy;
}

// The record of a message parsed from bytes, pointing into them: the host
// borrows it for the call, so nothing is copied.
TAVIMMessageRecord borrowedRecord(const uint8_t* bytes, int length) {
    MessageView m;
    parseMessageView(bytes, static_cast<int32_t>(length), m);
    TAVIMMessageRecord r{};
    r.messageType = m.messageType;
    r.headerC1 = m.headerC1;
    r.headerC2 = m.headerC2;
    r.headerC3 = m.headerC3;
    r.dataTag = m.dataTag;
    // The record's pointers are not const: they point into bytes, which the
    // host borrows read-only for the call.
    uint8_t* const base = const_cast<uint8_t*>(bytes);
    r.data = m.data == nullptr ? nullptr : base + (m.data - bytes);
    r.dataLength = m.dataLength;
    r.messageBytes = m.messageBytes == nullptr ? nullptr : base;
    r.messageLength = m.messageBytes == nullptr ? 0 : m.messageLength;
    return r;
}

constexpr uint8_t kMessageStart = 0xC0;  // a TAVIM message leads with its type element

}  // namespace

HandleDevice::HandleDevice(const tavim_events* events, void* user, const HandleOptions& options)
    : events_(copyOf(events)),
      user_(user),
      queueMode_(events == nullptr),
      inline_(events != nullptr && (options.flags & TAVIM_OPEN_INLINE) != 0),
      options_(options),
      queue_(options.queueDeliveries, options.queueBytes) {}

HandleDevice::~HandleDevice() {
    // A handle is closed before it goes; this only covers a failed open.
    if (lateLost_.joinable()) {
        if (lateLost_.get_id() == std::this_thread::get_id()) lateLost_.detach();
        else lateLost_.join();
    }
    queue_.close();
    if (deliverer_.joinable()) {
        if (onDeliveryThread()) deliverer_.detach();
        else deliverer_.join();
    }
}

int HandleDevice::open(const std::string& address, tavim_device* handle, OpenFailure& failure) {
    handle_ = handle;
    address_ = address;
    if (!queueMode_ && !inline_) {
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
    OpenOptions options = options_.link;
    options.inOrderDelivery = true;
    options.strictAddresses = true;
    options.serialLoss = true;
    if (link_.open(address, options, &failure) == DeviceLink::OpenResult::opened) {
        const std::string picked = link_.connectionAddress();
        if (!picked.empty()) address_ = picked;
        return TAVIM_OK;
    }
    noteFailure(&failure, TAVIM_E_NO_TRANSPORT, address + ": no transport or connection module accepts the address");
    close();
    return failure.code;
}

void HandleDevice::startDelivering() {
    if (!inline_) {
        queue_.release();
        return;
    }
    bool lost = false;
    {
        std::lock_guard<std::mutex> hold(inlineLock_);
        inlineHeld_ = false;
        lost = std::exchange(lostBeforeRelease_, false);
    }
    inlineReleased_.notify_all();
    if (!lost) return;
    // The link broke while the open still ran, found on the opener's thread
    // before the host had the handle: reported on a thread of its own, as a
    // callback never runs on the host's. close waits for it.
    try {
        lateLost_ = std::thread([self = shared_from_this()] { self->reportLost(); });
    } catch (const std::system_error&) {
    }
}

bool HandleDevice::waitUntilDelivering() {
    std::unique_lock<std::mutex> hold(inlineLock_);
    inlineReleased_.wait(hold, [this] { return !inlineHeld_ || closed_; });
    return !closed_;
}

void HandleDevice::closeFromInsideInlineCallback() {
    closed_ = true;
    {
        std::lock_guard<std::mutex> hold(inlineLock_);
        inlineReleased_.notify_all();
    }
    try {
        std::thread([self = shared_from_this()] { self->link_.close(true); }).detach();
    } catch (const std::system_error&) {
        // No thread to close it: no callback follows (closed_), and the
        // state is kept, link and all, rather than freed under the
        // transport's thread.
        new std::shared_ptr<HandleDevice>(shared_from_this());
    }
}

platform::WaitSignal* HandleDevice::waitSignal(std::string* why) {
    std::lock_guard<std::mutex> hold(signalLock_);
    if (signal_ == nullptr) {
        auto made = std::make_unique<platform::WaitSignal>();
        if (!made->valid()) {
            if (why) *why = address_ + ": the system gave no wait handle";
            return nullptr;
        }
        signal_ = std::move(made);
        queue_.attachSignal(signal_.get());
    }
    return signal_.get();
}

void HandleDevice::close() {
    if (inline_ && ThreadMark::innermostOwner(ThreadMark::Kind::inlineCallback) == this) {
        closeFromInsideInlineCallback();
        return;
    }
    closed_ = true;
    if (inline_) {
        std::lock_guard<std::mutex> hold(inlineLock_);
        inlineReleased_.notify_all();
    }
    if (lateLost_.joinable()) lateLost_.join();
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

void HandleDevice::linkLost(const std::string& reason) {
    // A handle's link is opened once, so this runs at most once: the text is
    // written before anyone can see the pointer to it, and never again.
    if (!lost_.load()) {
        lossReason_ = reason;
        errorText_.store(lossReason_.c_str(), std::memory_order_release);
    }
    lost_ = true;
    if (!inline_) return;
    {
        std::lock_guard<std::mutex> hold(inlineLock_);
        if (inlineHeld_) {
            lostBeforeRelease_ = true;
            return;
        }
    }
    // Inline: on the transport's thread, after every delivery before it.
    reportLost();
}

std::string HandleDevice::lostText() const {
    const char* reason = errorText();
    if (*reason != '\0') return reason;
    // The transport found the link ended and noted why, but its report has
    // not been handled yet.
    std::string noted = link_.endReason();
    return noted.empty() ? address_ + ": the link is lost" : noted;
}

void HandleDevice::linkStopDelivering() {
    queue_.stopTaking(true);
    if (inline_) {
        std::lock_guard<std::mutex> hold(inlineLock_);
        inlineReleased_.notify_all();
    }
}

void HandleDevice::linkReceived(iConnection*, uint8_t* bytes, int length) {
    if (bytes == nullptr || length < 0) length = 0;
    if (inline_) {
        // The host may close and drop the handle inside the callback: the
        // state stays until this thread has left it.
        const std::shared_ptr<HandleDevice> self = shared_from_this();
        if (waitUntilDelivering()) deliver(bytes, length);
        return;
    }
    // Waits while the queue is full: the transport stops reading meanwhile.
    queue_.put(bytes, static_cast<std::size_t>(length));
}

void HandleDevice::reportLost() {
    if (closed_ || events_.lost == nullptr) return;
    const ThreadMark mark(this, ThreadMark::Kind::inlineCallback);
    try {
        events_.lost(handle_, TAVIM_E_CLOSED, user_);
    } catch (...) {
    }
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
            deliver(bytes.data(), static_cast<int>(bytes.size()));
        }
    }
}

void HandleDevice::deliver(const uint8_t* bytes, int length) {
    const ThreadMark mark(inline_ ? this : nullptr, ThreadMark::Kind::inlineCallback);
    if (events_.data != nullptr && !closed_) {
        try {
            events_.data(handle_, bytes, length, user_);
        } catch (...) {
        }
    }
    if (events_.message != nullptr && !closed_ && length > 0 && bytes[0] == kMessageStart) {
        try {
            const TAVIMMessageRecord record = borrowedRecord(bytes, length);
            events_.message(handle_, &record, user_);
        } catch (...) {
        }
    }
}

int HandleDevice::send(const uint8_t* bytes, int length, std::string* why) {
    if (sendTimedOut_) {
        // The transport ended the link; its loss may not have been handled yet.
        if (why) *why = lostText();
        return TAVIM_E_CLOSED;
    }
    int status = 0;
    SendFailure cause;
    switch (link_.send(bytes, length, &status, &cause)) {
    case DeviceLink::SendResult::sent: return TAVIM_OK;
    case DeviceLink::SendResult::noConnection:
        if (why) *why = lost_ ? lostText() : address_ + ": the device is closed";
        return TAVIM_E_CLOSED;
    case DeviceLink::SendResult::error:
        if (why) *why = address_ + ": the send failed inside the library";
        return TAVIM_E_SEND;
    case DeviceLink::SendResult::failed: break;
    }
    const std::string said = cause.text.empty() ? std::string() : ": " + cause.text;
    if (status == TAVIM_STATUS_TIMED_OUT) {
        // Over TCP/IP the transport has ended the link (the peer holds part
        // of a message), and the loss that follows may already be handled:
        // the time-out is still what this send met. A serial port stays usable.
        if (cause.linkEnded) sendTimedOut_ = true;
        if (why) *why = address_ + (said.empty() ? ": the peer or port took no bytes within the time limit" : said);
        return TAVIM_E_TIMEOUT;
    }
    // A close or a lost link that began while the send waited is what ended
    // it (the transport's I/O was ended under it), whatever the transport saw.
    if (closed_ || lost_) {
        if (why) *why = closed_ ? address_ + ": the device is closed" : lostText();
        return TAVIM_E_CLOSED;
    }
    if (status == TAVIM_STATUS_TOO_LARGE) {
        if (why) *why = address_ + ": " + std::to_string(length) + " bytes do not fit one report";
        return TAVIM_E_TOO_LARGE;
    }
    if (status == TAVIM_STATUS_NOT_OPEN || !link_.endReason().empty()) {
        // The send met the link ending (a serial port gone under it): that
        // is the loss, reported with its reason, not a failed send.
        if (why) *why = !link_.endReason().empty() ? lostText() : address_ + (said.empty() ? ": the device is not open" : said);
        return TAVIM_E_CLOSED;
    }
    if (why) *why = address_ + (said.empty() ? ": the transport's send failed (status " + std::to_string(status) + ")" : said);
    return TAVIM_E_SEND;
}

int HandleDevice::receive(int timeoutMs, uint8_t* buffer, int capacity, int* length, std::string* why) {
    // Counts this thread among the receivers close waits for, until it
    // leaves by any way, a throw (bad_alloc taking the delivery) among them.
    struct Receiver {
        HandleDevice& device;
        explicit Receiver(HandleDevice& d) : device(d) {
            std::lock_guard<std::mutex> hold(device.receiversLock_);
            ++device.receivers_;
        }
        ~Receiver() {
            std::lock_guard<std::mutex> hold(device.receiversLock_);
            --device.receivers_;
            device.receiversLeft_.notify_all();
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
    } const receiver(*this);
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
        if (why) *why = closed_ ? address_ + ": the device is closed" : lostText();
        result = TAVIM_E_CLOSED;
        break;
    }
    return result;
}

}  // namespace tavim

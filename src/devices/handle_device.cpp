#include "devices/handle_device.h"

#include <cstring>
#include <utility>
#include <system_error>
#include <vector>

#include "codec/tavim_message.h"
#include "devices/fault_codes.h"
#include "devices/reconnect_notices.h"
#include "platform/detached_thread.h"
#include "transport/thread_mark.h"

namespace tavim {
namespace {

// An older host's tavim_events ends at lost: restored is read only from a
// host that asked for reconnect, whose header has it.
tavim_events copyOf(const tavim_events* events, bool withRestored) {
    tavim_events copy{};
    if (events == nullptr) return copy;
    copy.data = events->data;
    copy.message = events->message;
    copy.lost = events->lost;
    if (withRestored) copy.restored = events->restored;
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

// The inline device whose callback runs on this thread: the innermost such
// mark (a queued device's callback marks null, hiding an outer inline one).
bool inInlineCallbackOf(const HandleDevice* device) {
    return ThreadMark::innermostOwner(ThreadMark::Role::inlineCallback) == device;
}

}  // namespace

HandleDevice::HandleDevice(const tavim_events* events, void* user, const HandleOptions& options)
    : events_(copyOf(events, (options.flags & TAVIM_OPEN_RECONNECT) != 0)),
      user_(user),
      queueMode_(events == nullptr),
      inline_(events != nullptr && (options.flags & TAVIM_OPEN_INLINE) != 0),
      reconnect_((options.flags & TAVIM_OPEN_RECONNECT) != 0),
      options_(options),
      queue_(options.queueDeliveries, options.queueBytes, options.spin),
      pending_(options.spin) {}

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
    openAddress_ = address;
    if (!queueMode_ && !inline_) {
        queue_.hold();  // until startDelivering
        try {
            // The delivery thread holds the state too: a close from inside a
            // callback frees the handle, not what the thread runs on.
            deliverer_ = std::thread([self = shared_from_this()] { self->deliverLoop(); });
            delivererId_ = deliverer_.get_id();
        } catch (const std::system_error&) {
            noteFailure(&failure, platform::Fault::memory, address + ": no thread for the device's deliveries");
            return TAVIM_E_MEMORY;
        }
    }
    if (reconnect_) {
        reconnector_ = std::make_unique<Reconnector>(options_.reconnectMax, [this] { return reopen(); },
                                                     reconnectNotices(address));
        if (!reconnector_->start(shared_from_this())) {
            noteFailure(&failure, platform::Fault::memory, address + ": no thread for the device's reconnect");
            close();
            return TAVIM_E_MEMORY;
        }
    }
    linkOptions_ = options_.link;
    linkOptions_.inOrderDelivery = true;
    linkOptions_.strictAddresses = true;
    linkOptions_.serialLoss = true;
    linkOptions_.hostNames = true;
    if (link_.open(address, linkOptions_, &failure) == DeviceLink::OpenResult::opened) {
        const std::string picked = link_.connectionAddress();
        if (!picked.empty()) address_ = picked;
        if (reconnect_) {
            // A loss during the open may have the reconnect reading it already.
            std::optional<UsbIdentity> identity = identityByPosition(address, address_);
            std::lock_guard<std::mutex> hold(errorLock_);
            reopenIdentity_ = std::move(identity);
        }
        return TAVIM_OK;
    }
    noteFailure(&failure, platform::Fault::noTransport, address + ": no transport or connection module accepts the address");
    close();
    return codeOf(failure.fault);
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
    pending_.end();
    {
        std::lock_guard<std::mutex> hold(inlineLock_);
        inlineReleased_.notify_all();
    }
    if (reconnector_) reconnector_->requestStop();
    bool started = false;
    try {
        started = platform::startDetachedThread([self = shared_from_this()] { self->link_.close(true); });
    } catch (...) {
    }
    if (!started) {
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
    if (inline_ && inInlineCallbackOf(this)) {
        closeFromInsideInlineCallback();
        return;
    }
    closed_ = true;
    if (inline_) {
        std::lock_guard<std::mutex> hold(inlineLock_);
        inlineReleased_.notify_all();
    }
    // A try in progress ends first: nothing opens after the close.
    if (reconnector_) reconnector_->stop();
    if (lateLost_.joinable()) lateLost_.join();
    pending_.end();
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
    receiversLeft_.wait(hold, [this] { return receivers_.load() == 0; });
}

void HandleDevice::setErrorText(const std::string& text) {
    std::lock_guard<std::mutex> hold(errorLock_);
    setErrorTextHeld(text);
}

void HandleDevice::setErrorTextHeld(const std::string& text) {
    // A text given out stays; one seen before is given again, so a device
    // that stays away for days does not grow the list with each try.
    for (const std::string& kept : errorTexts_) {
        if (kept == text) {
            errorText_.store(kept.c_str(), std::memory_order_release);
            return;
        }
    }
    errorTexts_.push_back(text);
    errorText_.store(errorTexts_.back().c_str(), std::memory_order_release);
}

std::string HandleDevice::publishLoss(const std::string& reason, bool again) {
    std::lock_guard<std::mutex> hold(errorLock_);
    if (again || !lossPublished_) {
        setErrorTextHeld(reason);
        lossText_.store(errorText(), std::memory_order_release);
        lossPublished_ = true;
    }
    return lossText_.load(std::memory_order_acquire);
}

void HandleDevice::linkLost(const std::string& reason) {
    // Without reconnect the link is opened once, so the text is set once:
    // by a send that found the end first, else here (the same text).
    publishLoss(reason, reconnect_);
    lost_ = true;
    if (reconnect_ && queueMode_) reconnector_->lossReported();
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

std::string HandleDevice::lostText(std::string noted) {
    // Reported: what tavim_device_error gives (with reconnect, while down,
    // the last try's failure).
    if (lost_) {
        const char* reason = errorText();
        if (*reason != '\0') return reason;
    }
    if (noted.empty()) noted = link_.endReason();
    // The transport found the link ended and noted why, but its report may
    // not have been handled yet: the reason is published now, so
    // tavim_device_error already says what this call says.
    if (!noted.empty()) return publishLoss(noted, false);
    const char* reason = errorText();
    return *reason != '\0' ? reason : address_ + ": the link is lost";
}

void HandleDevice::linkStopDelivering() {
    // Queue mode and inline have handed over every delivery by now; the
    // delivery thread ends the requests once it has.
    if (queueMode_ || inline_) pending_.end();
    // A reconnecting queue does not end: tavim_receive waits through it.
    queue_.stopTaking(!(reconnect_ && queueMode_));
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
        if (!waitUntilDelivering()) return;
        const ThreadMark mark(this, ThreadMark::Role::inlineCallback);
        deliver(bytes, length);
        return;
    }
    if (queueMode_ && pending_.offer(bytes, static_cast<std::size_t>(length))) return;
    // Waits while the queue is full: the transport stops reading meanwhile.
    queue_.put(bytes, static_cast<std::size_t>(length));
}

void HandleDevice::linkReceivedBatch(iConnection*, const FrameBatch& batch) {
    if (inline_) {
        const std::shared_ptr<HandleDevice> self = shared_from_this();
        if (!waitUntilDelivering()) return;
        const ThreadMark mark(this, ThreadMark::Role::inlineCallback);  // once for the batch
        deliverAll(batch.frames, batch.count);
        return;
    }
    // Views into the transport's block: the queue holds the block, not a
    // copy, until the deliveries are taken. Waits while the queue is full.
    // In queue mode a batch received while no request waits answers none.
    if (!queueMode_ || !pending_.anyWaiting()) {
        queue_.putBatch(batch);
        return;
    }
    queue_.putBatch(batch, [this](const FrameView& f) { return !pending_.offer(f.bytes, f.length); });
}

void HandleDevice::reportLost() {
    if (!closed_ && events_.lost != nullptr) {
        const ThreadMark mark(this, ThreadMark::Role::inlineCallback);
        try {
            events_.lost(handle_, TAVIM_E_CLOSED, user_);
        } catch (...) {
        }
    }
    if (reconnect_) reconnector_->lossReported();
}

void HandleDevice::reportRestored() {
    if (closed_ || events_.restored == nullptr) return;
    const ThreadMark mark(inline_ ? this : nullptr, ThreadMark::Role::inlineCallback);
    try {
        events_.restored(handle_, user_);
    } catch (...) {
    }
}

bool HandleDevice::reopen() {
    if (closed_) return true;
    OpenFailure failure;
    std::string address;
    std::optional<UsbIdentity> identity;
    {
        std::lock_guard<std::mutex> hold(errorLock_);
        address = openAddress_;
        identity = reopenIdentity_;
    }
    if (identity) {
        std::string why;
        std::string found = findUsbDevice(*identity, why);
        if (found.empty()) {
            setErrorText(address + ": " + why);
            return false;
        }
        address = std::move(found);
    }
    reopening_ = true;
    const DeviceLink::OpenResult result = link_.open(address, linkOptions_, &failure);
    reopening_ = false;
    if (closed_) {
        link_.close(true);
        return true;
    }
    if (result != DeviceLink::OpenResult::failed) return true;
    noteFailure(&failure, platform::Fault::noTransport, address + ": the connection module declined to open it again");
    setErrorText(failure.text);
    return false;
}

void HandleDevice::linkOpened() {
    if (!reopening_) return;
    // The new link's deliveries wait until this returns, so the host hears
    // of the recovery before any of them.
    sendEndedLink_ = false;
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    {
        // Up again: the loss's reason, not the last failed try's; the new
        // link's loss is yet to be published.
        std::lock_guard<std::mutex> hold(errorLock_);
        errorText_.store(lossText_.load(std::memory_order_acquire), std::memory_order_release);
        lossPublished_ = false;
    }
    lost_ = false;
    if (!closed_) pending_.resume();
    if (queueMode_) {
        queue_.resume(false);
    } else if (!inline_) {
        queue_.resume(true);
    } else if (waitUntilDelivering()) {
        reportRestored();
    }
}

void HandleDevice::linkClosed() {
    if (reconnect_ && lost_ && !closed_) reconnector_->linkReleased();
}

void HandleDevice::deliverLoop() {
    DeliveryQueue::Batch batch;
    for (;;) {
        const DeliveryQueue::Take took = queue_.takeAll(batch);
        if (took == DeliveryQueue::Take::ended || took == DeliveryQueue::Take::closed) pending_.end();
        if (took == DeliveryQueue::Take::closed) return;
        if (took == DeliveryQueue::Take::restored) {
            reportRestored();
            continue;
        }
        if (took == DeliveryQueue::Take::ended) {
            if (lost_ && !closed_ && events_.lost != nullptr) {
                try {
                    events_.lost(handle_, TAVIM_E_CLOSED, user_);
                } catch (...) {
                }
            }
            if (!reconnect_ || closed_) return;
            // Reported: the reconnect may try now, and this thread waits
            // for what the new link brings.
            queue_.clearEnded();
            reconnector_->lossReported();
            continue;
        }
        deliverAll(batch.data(), batch.size());
    }
}

void HandleDevice::deliverAll(const FrameView* views, std::size_t count) {
    // Only a request that waited when the batch was taken can be answered
    // by it.
    const bool offer = pending_.anyWaiting();
    const auto data = events_.data;
    if (data != nullptr && events_.message == nullptr && !offer) {
        for (std::size_t i = 0; i < count && !closed_; ++i) {
            try {
                data(handle_, views[i].bytes, static_cast<int>(views[i].length), user_);
            } catch (...) {
            }
        }
        return;
    }
    for (std::size_t i = 0; i < count && !closed_; ++i) deliver(views[i].bytes, static_cast<int>(views[i].length), offer);
}

void HandleDevice::deliver(const uint8_t* bytes, int length, bool offer) {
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
    if (offer && !closed_) pending_.offer(bytes, static_cast<std::size_t>(length));
}

int HandleDevice::send(const uint8_t* bytes, int length, std::string* why) {
    // Reported lost (inline, the connection is released just after the lost
    // callback), or a send found the link over: nothing goes out on it any more.
    if (sendEndedLink_ || lost_) {
        // The transport ended the link; its loss may not have been handled yet.
        if (why) *why = lostText();
        return TAVIM_E_CLOSED;
    }
    int status = 0;
    SendFailure cause;
    switch (link_.send(bytes, length, &status, &cause)) {
    case DeviceLink::SendResult::sent:
        // A reply is likely next: the delivery thread, if asleep, wakes to
        // poll for it while the request travels. After the send, not before:
        // the wake-up's system call then does not hold the request back.
        if (!queueMode_ && !inline_) queue_.expectSoon();
        return TAVIM_OK;
    case DeviceLink::SendResult::noConnection:
        if (why) *why = lost_ ? lostText() : address_ + ": the device is closed";
        return TAVIM_E_CLOSED;
    case DeviceLink::SendResult::error:
        if (why) *why = address_ + ": the send failed inside the library";
        return TAVIM_E_SEND;
    case DeviceLink::SendResult::failed: break;
    }
    const std::string said = cause.text.empty() ? std::string() : ": " + cause.text;
    if (cause.linkEnded) sendEndedLink_ = true;
    if (cause.fault == platform::Fault::timedOut) {
        // Over TCP/IP the transport has ended the link (the peer holds part
        // of a message), and the loss that follows may already be handled:
        // the time-out is still what this send met. A serial port stays usable.
        if (why) *why = address_ + (said.empty() ? ": the peer or port took no bytes within the time limit" : said);
        return codeOf(cause.fault);
    }
    // A close or a lost link that began while the send waited is what ended
    // it (the transport's I/O was ended under it), whatever the transport saw.
    if (closed_ || lost_) {
        if (why) *why = closed_ ? address_ + ": the device is closed" : lostText();
        return codeOf(platform::Fault::closed);
    }
    if (cause.fault == platform::Fault::tooLarge) {
        if (why) *why = address_ + ": " + std::to_string(length) + " bytes do not fit one report";
        return codeOf(cause.fault);
    }
    const std::string ended = cause.endReason.empty() ? link_.endReason() : cause.endReason;
    if (cause.linkEnded || cause.fault == platform::Fault::closed || !ended.empty()) {
        // The send met the link ending (the peer closed or reset it, a serial
        // port gone under it): that is the loss, reported with its reason,
        // not a failed send.
        if (why) *why = !ended.empty() ? lostText(ended) : address_ + (said.empty() ? ": the device is not open" : said);
        return codeOf(platform::Fault::lost);
    }
    if (why) *why = address_ + (said.empty() ? ": the transport's send failed (status " + std::to_string(status) + ")" : said);
    return codeOf(platform::Fault::failed);
}

// Counts its thread among the receivers close waits for, until it leaves by
// any way, a throw (bad_alloc taking a delivery or a response) among them.
// No lock per call: only the last receiver to leave a closing device takes
// it, to wake the close. Both sides order their store before their load
// (sequentially consistent), so either the close sees the count at 0 or the
// receiver sees the close and wakes it.
class HandleDevice::Receiver {
public:
    explicit Receiver(HandleDevice& device) : device_(device) { device_.receivers_.fetch_add(1); }
    ~Receiver() {
        if (device_.receivers_.fetch_sub(1) != 1 || !device_.closed_.load()) return;
        std::lock_guard<std::mutex> hold(device_.receiversLock_);
        device_.receiversLeft_.notify_all();
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

private:
    HandleDevice& device_;
};

int HandleDevice::receive(int timeoutMs, uint8_t* buffer, int capacity, int* length, std::string* why) {
    // A delivery already taken out of the queue is given without counting
    // this thread: the hand's lock, which close takes before it goes on,
    // covers all it touches. Saves two fenced updates per delivery.
    std::size_t taken = 0;
    if (capacity > 0 && queue_.takeFromHand(buffer, static_cast<std::size_t>(capacity), &taken)) {
        *length = static_cast<int>(taken);
        return TAVIM_OK;
    }
    const Receiver receiver(*this);
    std::optional<std::chrono::milliseconds> timeout;
    if (timeoutMs >= 0) timeout = std::chrono::milliseconds(timeoutMs);
    std::size_t needed = 0;
    // The one copy: out of the queue (or the transport's block) into buffer.
    const DeliveryQueue::Take took =
        queue_.take(buffer, static_cast<std::size_t>(capacity > 0 ? capacity : 0), &needed, timeout);
    int result = TAVIM_OK;
    switch (took) {
    case DeliveryQueue::Take::delivery: *length = static_cast<int>(needed); break;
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
    case DeliveryQueue::Take::restored:  // only takeAll gives it
        if (why) *why = closed_ ? address_ + ": the device is closed" : lostText();
        result = TAVIM_E_CLOSED;
        break;
    }
    return result;
}

int HandleDevice::request(const TAVIMMessageRecord& request, int timeoutMs, TAVIMMessageRecord** response,
                          std::string* why) {
    if (!queueMode_ && (onDeliveryThread() || (inline_ && inInlineCallbackOf(this)))) {
        // The response would come through this very callback.
        if (why) *why = address_ + ": tavim_request from inside the device's own callback";
        return TAVIM_E_ARGUMENT;
    }
    const Receiver receiver(*this);
    // A loss gives its reason, as a send that meets it does.
    const auto closedOrLost = [this] { return closed_ ? address_ + ": the device is closed" : lostText(); };
    PendingRequests::Ticket ticket;
    if (!pending_.enter(request.headerC1, request.headerC2, ticket)) {
        if (why) *why = closedOrLost();
        return TAVIM_E_CLOSED;
    }
    std::vector<uint8_t> bytes;
    const int sent = send(request.messageBytes, request.messageLength, why);
    if (sent != TAVIM_OK) {
        pending_.wait(ticket, std::chrono::milliseconds(0), bytes);
        return sent;
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (timeoutMs >= 0) timeout = std::chrono::milliseconds(timeoutMs);
    switch (pending_.wait(ticket, timeout, bytes)) {
    case PendingRequests::Wait::answered: break;
    case PendingRequests::Wait::timedOut:
        if (why) {
            *why = address_ + ": no response to C1 " + std::to_string(request.headerC1) + " C2 " +
                   std::to_string(request.headerC2) + " within " + std::to_string(timeoutMs) + " ms";
        }
        return TAVIM_E_TIMEOUT;
    case PendingRequests::Wait::ended:
        if (why) *why = closedOrLost();
        return TAVIM_E_CLOSED;
    }
    const CTAVIMMessage parsed(bytes.data(), static_cast<int32_t>(bytes.size()));
    *response = createRecord(parsed);
    if (*response == nullptr) {
        if (why) *why = address_ + ": out of memory for the response";
        return TAVIM_E_MEMORY;
    }
    return TAVIM_OK;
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
    out.reconnects = reconnects_.load(std::memory_order_relaxed);
}

}  // namespace tavim

/*
 * Turns the library's receive calls into a single stream of events. open() and close() queue the
 * connection states, and next() hands out queued events before it takes another delivery. A
 * delivery that is a response or notification yields two events: the data at once and the message
 * from the queue on the following call. next() and close() share the lost flag, so a lost link is
 * reported as disconnected once.
 */
#include "device_session.h"

#include <algorithm>
#include <climits>

namespace tavimctl {
namespace {

DeviceEvent event(DeviceEvent::Kind kind) {
    DeviceEvent e;
    e.kind = kind;
    e.at = std::chrono::system_clock::now();
    return e;
}

// What tavim_receive waits for: the time left, rounded up, at most INT_MAX.
int waitMs(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    if (deadline <= now) return 0;
    // Rounded up because 0.4 ms would otherwise become 0, and the caller would poll without
    // waiting until the deadline had passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

}  // namespace

DeviceSession::~DeviceSession() { close(); }

void DeviceSession::pushState(int state) {
    DeviceEvent e = event(DeviceEvent::Kind::State);
    e.state = state;
    queued_.push_back(std::move(e));
}

int DeviceSession::open(const std::string& address, std::string& why, int idleMs) {
    // Reopening ends the former device first; its closing states stay in the queue ahead of the
    // new connecting state.
    close();
    lost_ = false;
    lossReason_.clear();
    pushState(TAVIM_STATE_CONNECTING);
    tavim_open_options options;
    tavim_open_options_init(&options);
    if (idleMs > 0) options.idle_ms = idleMs;
    const int result = tavim_open_ex(address.c_str(), &options, nullptr, nullptr, &device_);
    if (result != TAVIM_OK) {
        why = tavim_last_error();
        device_ = nullptr;
        pushState(TAVIM_STATE_DISCONNECTED);
        return result;
    }
    pushState(TAVIM_STATE_CONNECTED);
    return TAVIM_OK;
}

void DeviceSession::close() {
    if (device_ == nullptr) return;
    // After a loss next() has already queued the disconnected state, so the close adds none.
    if (!lost_) pushState(TAVIM_STATE_DISCONNECTING);
    tavim_close(device_);
    device_ = nullptr;
    if (!lost_) pushState(TAVIM_STATE_DISCONNECTED);
}

std::optional<DeviceEvent> DeviceSession::queued() {
    if (queued_.empty()) return std::nullopt;
    DeviceEvent e = std::move(queued_.front());
    queued_.pop_front();
    return e;
}

std::optional<DeviceEvent> DeviceSession::next(Clock::time_point deadline) {
    if (std::optional<DeviceEvent> e = queued()) return e;
    if (device_ == nullptr || lost_) return std::nullopt;
    for (;;) {
        int length = 0;
        const int result =
            tavim_receive(device_, waitMs(deadline), buffer_.data(), static_cast<int>(buffer_.size()), &length);
        // The size needed came back in length, so the buffer grows and the call is repeated: a
        // 6000-byte delivery takes the 4096-byte buffer to 6000, which later calls keep. The wait
        // is worked out again from the same deadline, so the retry does not extend it.
        if (result == TAVIM_E_TOO_LARGE && length > static_cast<int>(buffer_.size())) {
            buffer_.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (result == TAVIM_E_TIMEOUT) return std::nullopt;
        if (result != TAVIM_OK) {
            // TAVIM_E_CLOSED: the link is lost and every delivery was taken.
            lost_ = true;
            // The handle stays open after a loss until close(), which is why the reason can still
            // be read from it.
            lossReason_ = tavim_device_error(device_);
            if (lossReason_.empty()) lossReason_ = "the device went away";
            pushState(TAVIM_STATE_DISCONNECTED);
            // The queue was empty when next() got past its first line, so this returns the state
            // just pushed.
            return queued();
        }
        DeviceEvent data = event(DeviceEvent::Kind::Data);
        data.data.assign(buffer_.begin(), buffer_.begin() + length);
        // Responses and notifications get a line of their own after the data.
        if (looksLikeMessage(data.data)) {
            MessageInfo m = parseMessage(data.data);
            if (m.messageType == TAVIM_MESSAGE_RESPONSE || m.messageType == TAVIM_MESSAGE_NOTIFICATION) {
                DeviceEvent message = event(m.messageType == TAVIM_MESSAGE_RESPONSE ? DeviceEvent::Kind::Response
                                                                                  : DeviceEvent::Kind::Notification);
                message.message = std::move(m);
                message.at = data.at;
                queued_.push_back(std::move(message));
            }
        }
        return data;
    }
}

std::string stateName(int state) {
    switch (state) {
    case TAVIM_STATE_DISCONNECTED: return "disconnected";
    case TAVIM_STATE_CONNECTING: return "connecting";
    case TAVIM_STATE_CONNECTED: return "connected";
    case TAVIM_STATE_DISCONNECTING: return "disconnecting";
    default: return "state " + std::to_string(state);
    }
}

}  // namespace tavimctl

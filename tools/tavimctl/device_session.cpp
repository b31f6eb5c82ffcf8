#include "device_session.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <tavim/TAVIM.h>

namespace tavimctl {
namespace {

// The C callbacks carry no context pointer, so they queue into this one
// queue. It is never destroyed: a delivery that is still under way while the
// process ends must not touch a destroyed object.
class EventQueue {
public:
    void push(DeviceEvent e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(e));
        }
        arrived_.notify_all();
    }
    std::optional<DeviceEvent> next(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_until(lock, deadline, [this] { return !events_.empty(); })) return std::nullopt;
        DeviceEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<DeviceEvent> events_;
};

EventQueue& queue() {
    static EventQueue* const q = new EventQueue;
    return *q;
}

DeviceEvent event(DeviceEvent::Kind kind) {
    DeviceEvent e;
    e.kind = kind;
    e.at = std::chrono::system_clock::now();
    return e;
}

void onState(void*, int state) {
    DeviceEvent e = event(DeviceEvent::Kind::State);
    e.state = state;
    queue().push(std::move(e));
}

void onData(void*, uint8_t* bytes, int length) {
    DeviceEvent e = event(DeviceEvent::Kind::Data);
    if (bytes != nullptr && length > 0) e.data.assign(bytes, bytes + length);
    queue().push(std::move(e));
}

void onMessage(TAVIMMessageRecord* record, DeviceEvent::Kind kind) {
    if (record == nullptr) return;
    DeviceEvent e = event(kind);
    e.message = copyRecord(*record);
    ReleaseTAVIMMessage(record);  // the record is ours from the callback on
    queue().push(std::move(e));
}

void onResponse(void*, TAVIMMessageRecord* record) { onMessage(record, DeviceEvent::Kind::Response); }
void onNotification(void*, TAVIMMessageRecord* record) { onMessage(record, DeviceEvent::Kind::Notification); }

}  // namespace

DeviceSession::DeviceSession() {
    queue();  // made before any callback can run
    OnDeviceConnectionStateChanged(onState);
    OnDeviceDataBytes(onData);
    OnDeviceResponseMessage(onResponse);
    OnDeviceNotificationMessage(onNotification);
}

DeviceSession::~DeviceSession() {
    close();
    OnDeviceConnectionStateChanged(nullptr);
    OnDeviceDataBytes(nullptr);
    OnDeviceResponseMessage(nullptr);
    OnDeviceNotificationMessage(nullptr);
}

bool DeviceSession::open(const std::string& address) {
    ::setAddress(address.c_str());
    ::openDevice();
    opened_ = isDeviceConnected();
    return opened_;
}

void DeviceSession::close() {
    if (!opened_) return;
    opened_ = false;
    ::closeDevice();
}

std::optional<DeviceEvent> DeviceSession::next(Clock::time_point deadline) { return queue().next(deadline); }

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

/*
 * Turns the flat device calls into operations on one DeviceLink, and turns what that link reports
 * into events for the delegate. Opening, closing and sending go down through link_; its reports
 * come back as state changes through setState or as received bytes through linkReceived. Delegate,
 * connection type and state are atomics, while mutex_ guards only the address. Open, send, address
 * and listing calls catch exceptions, so a failure there never reaches the caller as one.
 */
#include "api/pellion_api.h"

#include <cctype>
#include <thread>

#include "api/device_list.h"
#include "api/send_text.h"
#include "codec/hex_text.h"
#include "transport/thread_mark.h"
#include "transport/transports.h"

namespace tavim {

void PellionAPI::reportError(int, const char*, int) {}

void PellionAPI::setState(int state) {
    // The exchange stores and compares in one step, so a repeated state is reported once. After a
    // lost link has stored 0, the 0 from linkClosed ends here.
    if (state_.exchange(state) == state) return;
    if (BVDeviceDelegate* sink = delegate_.load()) {
        // Lets insideCallback recognise a close that the host makes from within this report, which
        // must not wait for the report to end.
        const ThreadMark scope(this, ThreadMark::Role::report);
        sink->onDeviceConnectionStateChanged(this, state);
    }
}

std::string PellionAPI::address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

void PellionAPI::open() {
    try {
        // The flat interface opens as it always has: a thread per delivery,
        // and a failure is just state 0.
        link_.open(address(), OpenOptions{}, nullptr);
    } catch (...) {
    }
}

void PellionAPI::close() { link_.close(true); }

void PellionAPI::linkClosing() {
    const int now = state_.load();
    if (now != TAVIM_STATE_DISCONNECTED && now != TAVIM_STATE_DISCONNECTING) setState(TAVIM_STATE_DISCONNECTING);
}

bool PellionAPI::insideCallback() const {
    return ThreadMark::inside(this, ThreadMark::Role::report) || ThreadMark::inside(this, ThreadMark::Role::hostDelivery);
}
bool PellionAPI::insideDelivery() const { return ThreadMark::inside(this, ThreadMark::Role::hostDelivery); }
void PellionAPI::closingInsideDelivery() { ThreadMark::cancel(this, ThreadMark::Role::hostDelivery); }

bool PellionAPI::isConnected() { return link_.isOpen(); }

int PellionAPI::sendThrough(const uint8_t* bytes, int length) {
    switch (link_.send(bytes, length)) {
    case DeviceLink::SendResult::sent: return TAVIM_SEND_OK;
    case DeviceLink::SendResult::noConnection: return TAVIM_SEND_NO_DEVICE;
    case DeviceLink::SendResult::failed: return TAVIM_SEND_FAILED;
    case DeviceLink::SendResult::error: break;
    }
    return TAVIM_SEND_ERROR;
}

int PellionAPI::sendDataBytes(const uint8_t* bytes, int length) {
    try {
        // Checked before the arguments, so a bad call without a connection gives 5, not 255. If
        // the connection goes away after this check, sendThrough can still return 5.
        if (!isConnected()) return TAVIM_SEND_NO_DEVICE;
        if ((bytes == nullptr && length > 0) || length < 0) return TAVIM_SEND_ERROR;
        return sendThrough(bytes, length);
    } catch (...) {
        return TAVIM_SEND_ERROR;
    }
}

int PellionAPI::sendDataString(const char* hexText) {
    try {
        if (!isConnected()) return TAVIM_SEND_NO_DEVICE;
        if (hexText == nullptr) return TAVIM_SEND_ERROR;
        uint8_t buffer[kSendTextRoom];
        const int count = convertSendText(hexText, buffer, sizeof(buffer));
        if (count < 0) return TAVIM_SEND_ERROR;
        return sendThrough(buffer, count);
    } catch (...) {
        return TAVIM_SEND_ERROR;
    }
}

void PellionAPI::setAddress(const char* address) {
    try {
        std::string text(address == nullptr ? "" : address);
        if (connectionType_.load() == TAVIM_CONNECTION_TCPIP) {
            text = toUpperText(text);
            if (text.compare(0, 5, "IP://") != 0) text = "IP://" + text;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        address_ = std::move(text);
    } catch (...) {
    }
}

void PellionAPI::setConnectionType(int type) { connectionType_.store(type); }

void PellionAPI::setDeviceID(const char*) {}

void PellionAPI::requestDeviceList(int type) {
    try {
        int found = 0;
        if (type == TAVIM_CONNECTION_USB) {
            // addDeviceListEntry appends to a list shared by both types, so without this the new
            // result would follow the entries of the previous request.
            clearDeviceList();
            found = enumerateUsbDevices(&addDeviceListEntry);
        } else if (type == TAVIM_CONNECTION_SERIAL) {
            clearDeviceList();
            found = enumerateSerialPorts(&addDeviceListEntry);
        } else {
            return;
        }
        BVDeviceDelegate* sink = delegate_.load();
        if (found >= 1 && sink != nullptr) {
            const ThreadMark scope(this, ThreadMark::Role::report);
            sink->onDeviceList(this, type, deviceListSnapshot());
        }
    } catch (...) {
    }
}

void PellionAPI::linkReceived(iConnection* source, uint8_t* bytes, int length) {
    try {
        // A null or empty delivery still reaches the delegate, as an empty text.
        std::string text = length > 0 && bytes != nullptr ? bytesToHex(bytes, length) : std::string();
        BVDeviceDelegate* sink = delegate_.load();
        if (sink == nullptr) return;
        // Each delivery reaches the host on a worker of its own; the
        // transport's thread waits until that worker has ended. The worker
        // counts as part of the connection's delivery, so a close from a
        // host callback does not wait for it.
        std::thread worker([this, source, sink, text = std::move(text)] {
            const ThreadMark mark(source, ThreadMark::Role::delivery);
            // This mark is keyed by the device object, for insideDelivery and
            // closingInsideDelivery; the one above is keyed by the connection.
            const ThreadMark scope(this, ThreadMark::Role::hostDelivery);
            try {
                sink->onDeviceDataString(this, text.c_str());
            } catch (...) {
            }
        });
        // Waiting here keeps the deliveries of one transport thread in order, so a slow host
        // callback holds that thread up. It also has to happen before worker goes out of scope,
        // since destroying a joinable std::thread ends the process.
        worker.join();
    } catch (...) {
        // No thread could be started: this delivery is dropped.
    }
}

}  // namespace tavim

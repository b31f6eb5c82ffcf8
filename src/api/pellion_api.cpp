#include "api/pellion_api.h"

#include <cctype>
#include <thread>

#include "api/callback_scope.h"
#include "api/connection_factory.h"
#include "api/device_list.h"
#include "api/send_text.h"
#include "codec/hex_text.h"
#include "transport/delivery_thread.h"
#include "transport/transports.h"

namespace tavim {
namespace {

// Sends in progress on this thread. A close asked for on a thread that is
// itself inside a send (a module that reports its lost link from inside
// sendData) cannot wait for that send; the send finishes the close instead.
thread_local int sendsOnThisThread = 0;

void closeAndDelete(iConnection* c) {
    try {
        c->close();
    } catch (...) {
    }
    try {
        destroyConnection(c);
    } catch (...) {
    }
}

}  // namespace

void PellionAPI::reportError(int, const char*, int) {}

void PellionAPI::setState(int state) {
    if (state_.exchange(state) == state) return;
    if (BVDeviceDelegate* sink = delegate_.load()) {
        const CallbackScope scope(this, CallbackScope::Kind::report);
        sink->onDeviceConnectionStateChanged(this, state);
    }
}

std::string PellionAPI::address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

void PellionAPI::open() {
    try {
        std::string address;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connection_ != nullptr || opening_) return;
            opening_ = true;
            lostWhileOpening_ = false;
            address = address_;
        }
        setState(TAVIM_STATE_CONNECTING);

        iConnection* c = nullptr;
        bool builtIn = false;
        try {
            c = createConnection(address.c_str(), &builtIn);
            if (c != nullptr) {
                {
                    // Bytes the device sent before now are handed over as soon
                    // as the callback is in, but reach the host only after it
                    // has been told of the connection.
                    std::lock_guard<std::mutex> lock(mutex_);
                    receiving_ = c;
                    holdDeliveries_ = true;
                }
                // The lost-link fields are plain fields; writing them before
                // setDataCallback lets a transport that takes its reader's
                // lock there publish them to its reader thread as well.
                c->disconnectCallback = &PellionAPI::connectionLostHandler;
                c->disconnectContext = this;
                c->setDataCallback(&PellionAPI::dataReceivedHandler, this);
            }
        } catch (...) {
            // An open that threw ends like one that found nothing: state 0 and
            // no connection kept.
            if (c != nullptr) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    receiving_ = nullptr;
                    holdDeliveries_ = false;
                    idle_.notify_all();
                }
                closeAndDelete(c);
            }
            c = nullptr;
        }

        bool lost = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opening_ = false;
            connection_ = c;
            builtIn_ = builtIn;
            lost = lostWhileOpening_;
        }
        if (c == nullptr) {
            setState(TAVIM_STATE_DISCONNECTED);
            return;
        }
        setState(TAVIM_STATE_CONNECTED);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holdDeliveries_ = false;
            idle_.notify_all();
        }
        // The link broke before open had published the connection; its report
        // was held back until now.
        if (lost) onConnectionLost();
    } catch (...) {
    }
}

void PellionAPI::close() { closeConnection(true); }

void PellionAPI::closeConnection(bool byHost) {
    try {
        iConnection* c = nullptr;
        bool builtIn = false;
        const bool inDelivery = CallbackScope::insideDelivery(this);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (closing_) {
                // Another close runs. A host's close waits for it, so that
                // nothing of the connection runs after it returns; but not on
                // a thread that close may itself be waiting for (inside one of
                // this device's callbacks or sends, or the closer itself).
                if (!byHost || CallbackScope::inside(this) || sendsOnThisThread > 0 ||
                    closingThread_ == std::this_thread::get_id()) {
                    return;
                }
                idle_.wait(lock, [&] { return !closing_; });
                return;
            }
            if (connection_ == nullptr) return;
            closing_ = true;
            closingThread_ = std::this_thread::get_id();
            c = connection_;
            builtIn = builtIn_;
            idle_.notify_all();  // held deliveries stop waiting for open
        }
        if (inDelivery) CallbackScope::cancelDelivery(this);
        const int now = state_.load();
        if (now != TAVIM_STATE_DISCONNECTED && now != TAVIM_STATE_DISCONNECTING) setState(TAVIM_STATE_DISCONNECTING);

        // The library's own transports end their I/O first, so a send blocked
        // on a peer that does not read returns now instead of holding the
        // close; a module's close is only called once its sends are over.
        if (builtIn && sendsOnThisThread == 0) {
            try {
                c->close();
            } catch (...) {
            }
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // No new send or delivery starts once closing_ is set; wait for
            // those in flight on other threads, so the connection is never
            // freed while one still uses it and no callback runs after close.
            // A delivery this close comes from cannot end while we wait.
            idle_.wait(lock, [&] { return users_ == sendsOnThisThread && (inDelivery || deliveries_ == 0); });
            if (sendsOnThisThread > 0) {
                closeWhenIdle_ = true;
                return;
            }
        }
        finishClose(c, builtIn);
    } catch (...) {
    }
}

void PellionAPI::finishClose(iConnection* c, bool closed) {
    if (closed) {
        try {
            destroyConnection(c);
        } catch (...) {
        }
    } else {
        closeAndDelete(c);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = nullptr;
        receiving_ = nullptr;
        closing_ = false;
        closingThread_ = std::thread::id();
        closeWhenIdle_ = false;
    }
    setState(TAVIM_STATE_DISCONNECTED);
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.notify_all();
}

bool PellionAPI::isConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_ != nullptr;
}

int PellionAPI::sendThrough(const uint8_t* bytes, int length) {
    iConnection* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connection_ == nullptr || closing_) return TAVIM_SEND_NO_DEVICE;
        ++users_;
        c = connection_;
    }
    ++sendsOnThisThread;
    int result = TAVIM_SEND_ERROR;
    try {
        result = c->sendData(bytes, length, 0) == 0 ? TAVIM_SEND_OK : TAVIM_SEND_FAILED;
    } catch (...) {
        result = TAVIM_SEND_ERROR;
    }
    --sendsOnThisThread;

    iConnection* finish = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --users_;
        if (closeWhenIdle_ && users_ == 0 && sendsOnThisThread == 0) {
            closeWhenIdle_ = false;
            finish = connection_;
        }
        idle_.notify_all();
    }
    if (finish != nullptr) finishClose(finish, false);
    return result;
}

int PellionAPI::sendDataBytes(const uint8_t* bytes, int length) {
    try {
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
            clearDeviceList();
            found = enumerateUsbDevices(&addDeviceListEntry);
        } else if (type == TAVIM_CONNECTION_SERIAL) {
            clearDeviceList();
            found = enumerateSerialPorts();
        } else {
            return;
        }
        BVDeviceDelegate* sink = delegate_.load();
        if (found >= 1 && sink != nullptr) {
            const CallbackScope scope(this, CallbackScope::Kind::report);
            sink->onDeviceList(this, type, deviceListSnapshot());
        }
    } catch (...) {
    }
}

void PellionAPI::connectionLostHandler(const char*, int, void* context) {
    if (context == nullptr) return;
    try {
        static_cast<PellionAPI*>(context)->onConnectionLost();
    } catch (...) {
    }
}

void PellionAPI::onConnectionLost() {
    if (delegate_.load() == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (opening_) {
            lostWhileOpening_ = true;
            return;
        }
        // Nothing open, or a close already takes care of it.
        if (connection_ == nullptr || closing_) return;
    }
    // A single 0 for the host; the close that follows reports nothing more.
    setState(TAVIM_STATE_DISCONNECTED);
    closeConnection(false);
}

void PellionAPI::dataReceivedHandler(iConnection* source, uint8_t* bytes, int length, void* context) {
    if (context == nullptr) return;
    try {
        auto* device = static_cast<PellionAPI*>(context);
        {
            std::unique_lock<std::mutex> lock(device->mutex_);
            // Early bytes wait until the host has been told of the connection;
            // a close ends the wait and takes nothing more.
            device->idle_.wait(lock, [&] { return !device->holdDeliveries_ || device->closing_; });
            if (device->closing_ || source != device->receiving_) return;
            ++device->deliveries_;
        }
        device->deliver(source, bytes, length);
        std::lock_guard<std::mutex> lock(device->mutex_);
        --device->deliveries_;
        device->idle_.notify_all();
    } catch (...) {
    }
}

void PellionAPI::deliver(iConnection* source, uint8_t* bytes, int length) {
    try {
        std::string text = length > 0 && bytes != nullptr ? bytesToHex(bytes, length) : std::string();
        BVDeviceDelegate* sink = delegate_.load();
        if (sink == nullptr) return;
        // Each delivery reaches the host on a worker of its own; the
        // transport's thread waits until that worker has ended. The worker
        // counts as part of the connection's delivery, so a close from a
        // host callback does not wait for it.
        std::thread worker([this, source, sink, text = std::move(text)] {
            const DeliveryThreadMark mark(source);
            const CallbackScope scope(this, CallbackScope::Kind::delivery);
            try {
                sink->onDeviceDataString(this, text.c_str());
            } catch (...) {
            }
        });
        worker.join();
    } catch (...) {
        // No thread could be started: this delivery is dropped.
    }
}

}  // namespace tavim

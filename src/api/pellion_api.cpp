#include "api/pellion_api.h"

#include <cctype>
#include <thread>

#include "api/connection_factory.h"
#include "api/device_list.h"
#include "api/send_text.h"
#include "codec/hex_text.h"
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
    if (BVDeviceDelegate* sink = delegate_.load()) sink->onDeviceConnectionStateChanged(this, state);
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
        try {
            c = createConnection(address.c_str());
            if (c != nullptr) {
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
            if (c != nullptr) closeAndDelete(c);
            c = nullptr;
        }

        bool lost = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opening_ = false;
            connection_ = c;
            lost = lostWhileOpening_;
        }
        if (c == nullptr) {
            setState(TAVIM_STATE_DISCONNECTED);
            return;
        }
        setState(TAVIM_STATE_CONNECTED);
        // The link broke before open had published the connection; its report
        // was held back until now.
        if (lost) onConnectionLost();
    } catch (...) {
    }
}

void PellionAPI::close() {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A close already under way (on a transport's thread, say) may be
            // waiting for this very thread; so never wait for it here.
            if (connection_ == nullptr || closing_) return;
            closing_ = true;
        }
        const int now = state_.load();
        if (now != TAVIM_STATE_DISCONNECTED && now != TAVIM_STATE_DISCONNECTING) setState(TAVIM_STATE_DISCONNECTING);

        iConnection* c = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // No new send starts once closing_ is set; wait for those in
            // flight on other threads, so the connection is never closed under
            // a send nor freed while one still uses it.
            idle_.wait(lock, [&] { return users_ == sendsOnThisThread; });
            if (sendsOnThisThread > 0) {
                closeWhenIdle_ = true;
                return;
            }
            c = connection_;
        }
        finishClose(c);
    } catch (...) {
    }
}

void PellionAPI::finishClose(iConnection* c) {
    closeAndDelete(c);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = nullptr;
        closing_ = false;
        closeWhenIdle_ = false;
    }
    setState(TAVIM_STATE_DISCONNECTED);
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
        if (closeWhenIdle_ && users_ == 0) {
            closeWhenIdle_ = false;
            finish = connection_;
        }
        idle_.notify_all();
    }
    if (finish != nullptr) finishClose(finish);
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
        if (found >= 1 && sink != nullptr) sink->onDeviceList(this, type, deviceListSnapshot());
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
    close();
}

void PellionAPI::dataReceivedHandler(iConnection*, uint8_t* bytes, int length, void* context) {
    if (context == nullptr) return;
    try {
        auto* device = static_cast<PellionAPI*>(context);
        std::string text = length > 0 && bytes != nullptr ? bytesToHex(bytes, length) : std::string();
        BVDeviceDelegate* sink = device->delegate_.load();
        if (sink == nullptr) return;
        // Each delivery reaches the host on a worker of its own; the
        // transport's thread waits until that worker has ended.
        std::thread worker([device, sink, text = std::move(text)] {
            try {
                sink->onDeviceDataString(device, text.c_str());
            } catch (...) {
            }
        });
        worker.join();
    } catch (...) {
        // No thread could be started: this delivery is dropped.
    }
}

}  // namespace tavim

#include "transport/serial/serial_connection.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "transport/serial/serial_framer.h"

namespace tavim {

struct SerialConnection::Shared {
    SerialFraming framing;

    // Guards the port's lifetime (not the reads: only the reader reads).
    std::mutex portLock;
    std::unique_ptr<platform::SerialPort> port;

    // Guards what close changes while the reader delivers.
    std::mutex lock;
    bool stopped = false;
    bool delivering = false;  // the reader is inside dataCallback
    DataCallback callback = nullptr;
    void* context = nullptr;
    iConnection* source = nullptr;  // valid while !stopped
};

namespace {

constexpr int kReadChunk = 4096;
// Only bounds how long the reader sleeps in poll when nothing happens; stop()
// and arriving bytes end the wait at once.
constexpr int kReadWaitMs = 1000;
// Pause after a failed read (a USB adapter unplugged, the other end of a
// pseudo-terminal closed) before the port is tried again.
constexpr int kErrorPauseMs = 50;

void deliverFrames(SerialConnection::Shared& shared, SerialFramer& framer, std::vector<uint8_t>& payload) {
    for (;;) {
        const SerialFramer::Result result = framer.next(payload);
        if (result == SerialFramer::Result::NeedMore) return;
        DataCallback callback;
        void* context;
        iConnection* source;
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            if (shared.stopped) return;
            callback = shared.callback;
            context = shared.context;
            source = shared.source;
            if (callback == nullptr) continue;  // nobody listens: dropped
            if (result == SerialFramer::Result::Frame) shared.delivering = true;
        }
        if (result == SerialFramer::Result::CrcFailed) {
            // Close waits for this (delivering is not set), so source is alive.
            if (source->errorHandler != nullptr) source->errorHandler->reportError(17, "CRC Verified Failed", 0);
            continue;
        }
        callback(source, payload.data(), static_cast<int>(payload.size()), context);
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.delivering = false;
        if (shared.stopped) return;
    }
}

void readLoop(const std::shared_ptr<SerialConnection::Shared>& shared) {
    platform::SerialPort& port = *shared->port;
    SerialFramer framer(shared->framing);
    std::vector<uint8_t> chunk(kReadChunk);
    std::vector<uint8_t> payload;
    for (;;) {
        const auto got = port.read(chunk.data(), kReadChunk, kReadWaitMs);
        switch (got.status) {
        case platform::SerialPort::ReadStatus::Stopped: return;
        case platform::SerialPort::ReadStatus::TimedOut: continue;
        case platform::SerialPort::ReadStatus::Failed:
            if (port.waitForStop(kErrorPauseMs)) return;
            continue;
        case platform::SerialPort::ReadStatus::Data: break;
        }
        framer.append(chunk.data(), static_cast<std::size_t>(got.count));
        platform::debugOutput(("\n\n" + framer.pendingText() + "\n\n").c_str());
        deliverFrames(*shared, framer, payload);
        // A close from inside a delivery may already have closed the port.
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->stopped) return;
    }
}

}  // namespace

SerialConnection::SerialConnection() : shared_(std::make_shared<Shared>()) {}

SerialConnection::~SerialConnection() { close(); }

bool SerialConnection::open(const SerialAddress& settings, const char* addressText) {
    if (reader_.joinable()) return true;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        if (shared_->stopped) return false;  // a closed connection is not opened again
        shared_->source = this;
    }
    shared_->framing = settings.framing;
    shared_->port = platform::SerialPort::open(settings.path, settings.line);
    if (shared_->port == nullptr) return false;
    storeAddress(addressText);
    try {
        reader_ = std::thread([shared = shared_] {
            try {
                readLoop(shared);
            } catch (...) {
                // Out of memory while framing: this reader ends, sending still works.
            }
        });
    } catch (...) {
        shared_->port.reset();
        return false;
    }
    return true;
}

void SerialConnection::close() {
    bool delivering;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->stopped = true;
        shared_->callback = nullptr;
        delivering = shared_->delivering;
    }
    dataCallback = nullptr;
    disconnectCallback = nullptr;
    if (reader_.joinable()) {
        if (delivering || reader_.get_id() == std::this_thread::get_id()) {
            // A delivery is under way, and this close may come from inside it
            // (on the reader thread, or on a thread the reader waits for):
            // waiting for the reader would wait for ourselves. The reader is
            // not reading now, so the port can go; the reader ends when the
            // delivery returns, touching only the shared state it co-owns.
            reader_.detach();
        } else {
            // stopped is set, so the reader starts no further delivery; stop()
            // ends its wait in read at once.
            {
                std::lock_guard<std::mutex> guard(shared_->portLock);
                if (shared_->port) shared_->port->stop();
            }
            reader_.join();
        }
    }
    std::lock_guard<std::mutex> guard(shared_->portLock);
    shared_->port.reset();
}

int SerialConnection::sendData(const uint8_t* data, int length, int) {
    try {
        const std::vector<uint8_t> frame = buildSerialFrame(shared_->framing, data, length);
        std::lock_guard<std::mutex> guard(shared_->portLock);
        if (shared_->port == nullptr) return TAVIM_STATUS_FAILED;
        const int size = static_cast<int>(frame.size());
        return shared_->port->write(frame.data(), size, kWriteTimeoutMs) == size ? TAVIM_STATUS_OK
                                                                                : TAVIM_STATUS_FAILED;
    } catch (...) {
        return TAVIM_STATUS_FAILED;
    }
}

void SerialConnection::setDataCallback(DataCallback callback, void* context) {
    iConnection::setDataCallback(callback, context);
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopped) return;
    shared_->callback = callback;
    shared_->context = context;
}

}  // namespace tavim

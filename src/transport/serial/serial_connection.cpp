#include "transport/serial/serial_connection.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/debug_output.h"
#include "transport/thread_mark.h"
#include "transport/send_failure.h"
#include "transport/serial/serial_framer.h"

namespace tavim {

struct SerialConnection::Shared {
    SerialFraming framing;
    std::string address;  // for the debug lines; fixed before the reader starts
    LineCounters counters;
    // The frames as the line carries them, for a capture; made before the
    // reader starts.
    std::unique_ptr<capture::Source> line;

    // Guards the pointer, not the port: a read and a send each hold their
    // own reference while they run, so close can stop the port (ending a
    // blocked write) and let it go without waiting for either.
    std::mutex portLock;
    std::shared_ptr<platform::SerialPort> port;
    std::mutex writeLock;  // one frame on the line at a time

    // Guards what close changes while the reader delivers.
    std::mutex lock;
    bool stopped = false;
    DataCallback callback = nullptr;
    void* context = nullptr;
    BatchCallback batch = nullptr;  // with callback: each read's frames at once
    void* batchContext = nullptr;
    iConnection* source = nullptr;  // valid while !stopped
    // The owner's lost-link report.
    DisconnectCallback lost = nullptr;
    void* lostContext = nullptr;

    // Set before the reader starts, fixed after.
    bool reportLoss = false;
    std::shared_ptr<LinkEnd> linkEnd;

    // Notes why the link ended: the port is gone.
    void noteGone(const std::string& reason) {
        if (linkEnd == nullptr) return;
        linkEnd->note(address + ": the device was removed" + (reason.empty() ? "" : " (" + reason + ")"));
    }

    std::shared_ptr<platform::SerialPort> currentPort() {
        std::lock_guard<std::mutex> guard(portLock);
        return port;
    }
};

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A read of kReadChunk line bytes decodes to at most half as many payload
// bytes; with a frame begun in an earlier read a block may not hold them all.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kPooledBlocks = 4;
// Only bounds how long the reader sleeps in poll when nothing happens; stop()
// and arriving bytes end the wait at once.
constexpr int kReadWaitMs = 1000;
// Pause after a failed read (a USB adapter unplugged, the other end of a
// pseudo-terminal closed) before the port is tried again.
constexpr int kErrorPauseMs = 50;

// The frames of one read, decoded back to back into blocks of a pool. A
// block the owner still holds after the hand-over keeps what it was given:
// only the room after it is written again.
struct ReadFrames {
    std::shared_ptr<BlockPool> pool = BlockPool::make(kBlockSize, kPooledBlocks);
    BlockRef block;                // the block being filled
    std::size_t used = 0;          // bytes of it handed out or about to be
    std::vector<BlockRef> filled;  // earlier blocks the frames point into
    std::vector<FrameView> frames;

    // Room for a frame of count bytes.
    uint8_t* room(std::size_t count) {
        if (!block || block.size() - used < count) {
            if (block && !frames.empty() && frames.back().block == block.get()) filled.push_back(std::move(block));
            block = pool->take(count);
            used = 0;
        }
        return block.data() + used;
    }
    // The frame written at room() holds length bytes.
    void add(std::size_t length) {
        frames.push_back({block.data() + used, length, block.get()});
        used += length;
    }
    // After the hand-over.
    void clear() {
        frames.clear();
        filled.clear();
        if (block.sole()) used = 0;
    }
};

// Cuts every whole frame out of the framer into read; a failed CRC is
// reported at once.
void cutFrames(SerialConnection::Shared& shared, SerialFramer& framer, ReadFrames& read) {
    std::string_view digits;
    for (;;) {
        const bool found = framer.nextDigits(digits);
        noteDroppedBytes(shared.counters, shared.address.c_str(), framer.takeNoiseBytes(), "of line noise");
        for (std::size_t n = framer.takeOverflows(); n > 0; --n)
            noteDroppedMessage(shared.counters, shared.address.c_str(),
                               "a frame longer than " + std::to_string(SerialFramer::kMaxPending) + " B");
        if (!found) return;
        std::size_t length = 0;
        if (framer.decode(digits, read.room(digits.size() / 2), length) == SerialFramer::Result::Frame) {
            read.add(length);
            continue;
        }
        noteCrcError(shared.counters, shared.address.c_str(), framer.lastFrameBytes());
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.stopped) return;
        // Close waits for the reader unless it runs inside a delivery, and
        // none runs now, so source is alive.
        if (shared.source->errorHandler != nullptr) shared.source->errorHandler->reportError(17, "CRC Verified Failed", 0);
    }
}

// Hands one frame to callback; the bytes stay the reader's.
void deliverOne(iConnection* source, DataCallback callback, void* context, const uint8_t* bytes, std::size_t length) {
    // A close from inside this delivery (on this thread or on a worker it
    // waits for) must not wait for the reader.
    const ThreadMark mark(source, ThreadMark::Role::delivery);
    callback(source, const_cast<uint8_t*>(bytes), static_cast<int>(length), context);
}

// Hands over the frames of one read: all at once to the batch callback when
// there is one, else one by one to the data callback; dropped while there is
// none (a connection opened without one). False when the connection was
// closed.
bool deliverRead(SerialConnection::Shared& shared, ReadFrames& read) {
    std::size_t next = 0;
    while (next < read.frames.size()) {
        DataCallback callback;
        void* context;
        BatchCallback batch;
        void* batchContext;
        iConnection* source;
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            if (shared.stopped) return false;
            if (shared.callback == nullptr) return true;
            callback = shared.callback;
            context = shared.context;
            batch = next == 0 ? shared.batch : nullptr;
            batchContext = shared.batchContext;
            source = shared.source;
        }
        if (batch != nullptr) {
            const ThreadMark mark(source, ThreadMark::Role::delivery);
            batch(source, FrameBatch{read.frames.data(), read.frames.size()}, batchContext);
            return true;
        }
        const FrameView& f = read.frames[next++];
        deliverOne(source, callback, context, f.bytes, f.length);
    }
    return true;
}

// The port is gone and the owner takes lost links: reports the loss once,
// after every frame that came before (the reader handed them over already).
// The owner may close and delete the connection inside the report; only
// shared is touched here.
void reportGone(SerialConnection::Shared& shared, const std::string& reason) {
    shared.noteGone(reason);
    DisconnectCallback report;
    void* context;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.stopped) return;
        report = shared.lost;
        context = shared.lostContext;
    }
    if (report != nullptr) report(shared.address.c_str(), 1, context);
}

// How a capture names a serial line's framing, so a reader can take its
// frames apart: "serial line (start 02, end 0A, CRC-16)".
std::string lineDescription(const SerialFraming& f) {
    static const char digits[] = "0123456789ABCDEF";
    const auto hex = [&](uint8_t b) { return std::string{digits[b >> 4], digits[b & 15]}; };
    std::string text = "serial line (";
    text += f.hasStartByte ? "start " + hex(f.startByte) : std::string("no start byte");
    text += ", end " + hex(f.endByte);
    text += f.crc ? ", CRC-16)" : ", no CRC)";
    return text;
}

void readLoop(const std::shared_ptr<SerialConnection::Shared>& shared) {
    SerialFramer framer(shared->framing);
    capture::Source& line = *shared->line;
    framer.observeLines([&line](const uint8_t* bytes, std::size_t count) {
        line.record(capture::Direction::inbound, bytes, count);
    });
    ReadFrames read;
    for (;;) {
        // Held only while reading: a close from inside a delivery gives the
        // port back at once, so it can be opened again right away.
        std::shared_ptr<platform::SerialPort> port = shared->currentPort();
        if (port == nullptr) return;
        // Straight into the framer's buffer: the line's bytes are not copied.
        const auto got = port->read(framer.space(kReadChunk), static_cast<int>(kReadChunk), kReadWaitMs);
        switch (got.status) {
        case platform::SerialPort::ReadStatus::Stopped: return;
        case platform::SerialPort::ReadStatus::TimedOut: continue;
        case platform::SerialPort::ReadStatus::Gone:
            if (shared->reportLoss) {
                reportGone(*shared, port->goneReason());
                return;
            }
            // The flat interface's port is tried again, as after any failure.
            [[fallthrough]];
        case platform::SerialPort::ReadStatus::Failed:
            if (port->waitForStop(kErrorPauseMs)) return;
            continue;
        case platform::SerialPort::ReadStatus::Data: break;
        }
        port.reset();
        framer.commit(static_cast<std::size_t>(got.count));
        cutFrames(*shared, framer, read);
        const bool open = deliverRead(*shared, read);
        read.clear();
        if (!open) return;
    }
}

}  // namespace

SerialConnection::SerialConnection() : shared_(std::make_shared<Shared>()) {}

SerialConnection::~SerialConnection() { close(); }

void SerialConnection::setLossReport(const OpenOptions& options) {
    shared_->reportLoss = options.serialLoss;
    shared_->linkEnd = options.linkEnd;
}

bool SerialConnection::open(const SerialAddress& settings, const char* addressText,
                            platform::Failure* failure) {
    if (reader_.joinable()) return true;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        if (shared_->stopped) return false;  // a closed connection is not opened again
        shared_->source = this;
    }
    shared_->framing = settings.framing;
    std::shared_ptr<platform::SerialPort> port = platform::SerialPort::open(settings.path, settings.line, failure);
    if (port == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(shared_->portLock);
        shared_->port = std::move(port);
    }
    storeAddress(addressText);
    shared_->address = address;
    if (shared_->line == nullptr) {
        shared_->line = std::make_unique<capture::Source>(shared_->address, lineDescription(shared_->framing),
                                                          capture::kLinkTypeSerialLine);
    }
    try {
        reader_ = std::thread([shared = shared_, self = this] {
            const ThreadMark mark(self, ThreadMark::Role::reader);
            try {
                readLoop(shared);
            } catch (...) {
                // Out of memory while framing: this reader ends, sending still works.
            }
        });
    } catch (...) {
        {
            std::lock_guard<std::mutex> guard(shared_->portLock);
            shared_->port.reset();
        }
        if (failure != nullptr) {
            *failure = {platform::Fault::memory, "cannot start the reader thread"};
        }
        return false;
    }
    return true;
}

std::shared_ptr<const LineCounters> SerialConnection::lineCounters() const {
    return std::shared_ptr<const LineCounters>(shared_, &shared_->counters);
}

void SerialConnection::close() {
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->stopped = true;
        shared_->callback = nullptr;
        shared_->batch = nullptr;
    }
    dataCallback = nullptr;
    disconnectCallback = nullptr;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->lost = nullptr;
        shared_->lostContext = nullptr;
    }
    std::shared_ptr<platform::SerialPort> port;
    {
        std::lock_guard<std::mutex> guard(shared_->portLock);
        port = std::move(shared_->port);
    }
    // Ends the reader's wait and a write blocked on a full line at once.
    if (port) port->stop();
    if (reader_.joinable()) {
        if (ThreadMark::inside(this, ThreadMark::Role::delivery) || ThreadMark::inside(this, ThreadMark::Role::reader)) {
            // Called from inside a delivery: the reader waits for it, so
            // waiting for the reader would wait for ourselves. It ends when
            // the delivery returns, touching only what it co-owns.
            reader_.detach();
        } else {
            // A delivery in progress finishes first; stopped is set, so the
            // reader starts no further one.
            reader_.join();
        }
    }
}

int SerialConnection::sendData(const uint8_t* data, int length, int) {
    try {
        const std::vector<uint8_t> frame = buildSerialFrame(shared_->framing, data, length);
        const std::shared_ptr<platform::SerialPort> port = shared_->currentPort();
        if (port == nullptr) {
            noteSendFailure("the port is closed");
            return TAVIM_STATUS_NOT_OPEN;
        }
        const int size = static_cast<int>(frame.size());
        std::lock_guard<std::mutex> guard(shared_->writeLock);
        if (shared_->line != nullptr) shared_->line->record(capture::Direction::outbound, frame.data(), frame.size());
        platform::Failure end;
        if (port->write(frame.data(), size, writeTimeoutMs_, &end) == size) return TAVIM_STATUS_OK;
        // A port found gone here ends the link as the reader's finding does;
        // the reader reports it.
        if (shared_->reportLoss && port->gone()) shared_->noteGone(port->goneReason());
        switch (end.fault) {
        case platform::Fault::timedOut:
            noteSendFailure(noBytesTakenText(std::chrono::milliseconds(writeTimeoutMs_)));
            return TAVIM_STATUS_TIMED_OUT;
        case platform::Fault::closed: noteSendFailure("the port is closed"); return TAVIM_STATUS_NOT_OPEN;
        default: noteSendFailure("cannot write: " + end.message); break;
        }
        return TAVIM_STATUS_FAILED;
    } catch (...) {
        noteSendFailure("out of memory");
        return TAVIM_STATUS_FAILED;
    }
}

void SerialConnection::setCallbacks(const LinkCallbacks& callbacks) {
    iConnection::setDataCallback(callbacks.data, callbacks.dataContext);
    disconnectCallback = callbacks.lost;
    disconnectContext = callbacks.lostContext;
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopped) return;
    shared_->callback = callbacks.data;
    shared_->context = callbacks.dataContext;
    shared_->batch = callbacks.batch;
    shared_->batchContext = callbacks.batchContext;
    shared_->lost = callbacks.lost;
    shared_->lostContext = callbacks.lostContext;
}

void SerialConnection::setDataCallback(DataCallback callback, void* context) {
    iConnection::setDataCallback(callback, context);
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopped) return;
    shared_->callback = callback;
    shared_->context = context;
    // The owner writes the lost-link fields before this call; taken under
    // the reader's lock, they reach the reader with the callback.
    shared_->lost = disconnectCallback;
    shared_->lostContext = disconnectContext;
}

}  // namespace tavim

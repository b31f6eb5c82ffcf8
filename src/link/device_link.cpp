#include "link/device_link.h"

#include <cstring>

#include "capture/capture.h"
#include "link/connection_factory.h"
#include "transport/thread_mark.h"

namespace tavim {
namespace {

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

// What a connection's send status means; the module contract's numbers are
// read here only.
platform::Fault faultOfSendStatus(int status) {
    switch (status) {
    case TAVIM_STATUS_OK: return platform::Fault::none;
    case TAVIM_STATUS_TIMED_OUT: return platform::Fault::timedOut;
    case TAVIM_STATUS_TOO_LARGE: return platform::Fault::tooLarge;
    case TAVIM_STATUS_NOT_OPEN: return platform::Fault::closed;
    default: return platform::Fault::failed;
    }
}

}  // namespace

DeviceLink::~DeviceLink() { close(); }

// A close asked for on a thread that is itself inside a send of the same
// link (a module that reports its lost link from inside sendData) cannot wait
// for that send; the send finishes the close instead.
int DeviceLink::sendsOnThisThread() const { return ThreadMark::count(this, ThreadMark::Role::send); }

DeviceLink::OpenResult DeviceLink::open(const std::string& address, const OpenOptions& options,
                                        OpenFailure* failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ != Phase::idle && phase_ != Phase::reporting) return OpenResult::alreadyOpen;
        phase_ = Phase::opening;
        lostWhileOpening_ = false;
        // The library's own transports deliver from their first read, before
        // the open returns; like a module's bytes that come before the front
        // was told of the connection, those wait until it has been.
        holdDeliveries_ = true;
        receiving_ = nullptr;
    }
    front_.linkOpening();

    iConnection* c = nullptr;
    bool builtIn = false;
    try {
        // Each open has its own record of why the link ended: a connection
        // of an earlier open may still note into its own.
        OpenOptions withEnd = options;
        withEnd.linkEnd = std::make_shared<LinkEnd>();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            linkEnd_ = withEnd.linkEnd;
        }
        // The library's own transports take the callbacks with the open.
        LinkCallbacks& callbacks = withEnd.callbacks;
        callbacks.data = &DeviceLink::dataReceivedHandler;
        callbacks.dataContext = this;
        if (options.inOrderDelivery) {
            callbacks.batch = &DeviceLink::batchReceivedHandler;
            callbacks.batchContext = this;
        }
        callbacks.lost = &DeviceLink::connectionLostHandler;
        callbacks.lostContext = this;
        c = createConnection(address.c_str(), &builtIn, withEnd, failure);
        if (c != nullptr) {
            capture::startFromEnvironment();
            auto traffic = std::make_unique<LinkTraffic>(std::string(c->address, strnlen(c->address, sizeof c->address)),
                                                         counters_);
            const auto* counted = builtIn ? dynamic_cast<const CountedConnection*>(c) : nullptr;
            auto line = counted != nullptr ? counted->lineCounters() : nullptr;
            {
                // Deliveries held since the open began are this connection's.
                std::lock_guard<std::mutex> lock(mutex_);
                receiving_ = c;
                traffic_ = std::move(traffic);
                lineCounters_ = std::move(line);
            }
            if (!builtIn) {
                // A module gets its callbacks as its contract has it, after
                // its OpenConnection. The lost-link fields are plain fields,
                // written before setDataCallback so a module that takes its
                // reader's lock there publishes them to its reader as well.
                c->disconnectCallback = &DeviceLink::connectionLostHandler;
                c->disconnectContext = this;
                c->setDataCallback(&DeviceLink::dataReceivedHandler, this);
            }
        }
    } catch (...) {
        // An open that threw ends like one that found nothing: no connection kept.
        if (c != nullptr) {
            std::unique_ptr<LinkTraffic> traffic;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                receiving_ = nullptr;
                traffic = std::move(traffic_);
                holdDeliveries_ = false;
                idle_.notify_all();
            }
            closeAndDelete(c);
        }
        c = nullptr;
        noteFailure(failure, platform::Fault::memory, address + ": the open failed inside the library");
    }

    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = c != nullptr ? Phase::open : Phase::idle;
        connection_ = c;
        builtIn_ = builtIn;
        lost = lostWhileOpening_;
        if (c == nullptr) holdDeliveries_ = false;
        idle_.notify_all();
    }
    if (c == nullptr) {
        front_.linkOpenFailed();
        return OpenResult::failed;
    }
    front_.linkOpened();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdDeliveries_ = false;
        idle_.notify_all();
    }
    // The link broke before open had published the connection; its report
    // was held back until now.
    if (lost) onConnectionLost();
    return OpenResult::opened;
}

void DeviceLink::close(bool byHost) {
    try {
        iConnection* c = nullptr;
        bool builtIn = false;
        const bool inDelivery = front_.insideDelivery();
        const int ownSends = sendsOnThisThread();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (phase_ == Phase::closing) {
                // Another close runs. A host's close waits for it, so that
                // nothing of the connection runs after it returns; but not on
                // a thread that close may itself be waiting for (inside one of
                // the front's callbacks or a send, or the closer itself).
                if (!byHost || front_.insideCallback() || ownSends > 0 ||
                    closingThread_ == std::this_thread::get_id()) {
                    return;
                }
                const uint64_t reported = closesReported_;
                idle_.wait(lock, [&] { return closesReported_ != reported; });
                return;
            }
            if (phase_ != Phase::open) return;
            phase_ = Phase::closing;
            stopReceiving_.store(true, std::memory_order_relaxed);
            closingThread_ = std::this_thread::get_id();
            c = connection_;
            builtIn = builtIn_;
            idle_.notify_all();  // held deliveries stop waiting for open
        }
        front_.linkStopDelivering();
        if (inDelivery) front_.closingInsideDelivery();
        front_.linkClosing();

        // The library's own transports end their I/O first, so a send blocked
        // on a peer that does not read returns now instead of holding the
        // close; a module's close is only called once its sends are over.
        if (builtIn && ownSends == 0) {
            try {
                c->close();
            } catch (...) {
            }
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // No new send or delivery starts while closing; wait for
            // those in flight on other threads, so the connection is never
            // freed while one still uses it and nothing runs after close. A
            // delivery this close comes from cannot end while we wait.
            idle_.wait(lock, [&] { return users_ == ownSends && (inDelivery || deliveries_ == 0); });
            if (ownSends > 0) {
                closeWhenIdle_ = true;
                return;
            }
        }
        finishClose(c, builtIn);
    } catch (...) {
    }
}

void DeviceLink::finishClose(iConnection* c, bool closed) {
    if (closed) {
        try {
            destroyConnection(c);
        } catch (...) {
        }
    } else {
        closeAndDelete(c);
    }
    std::unique_ptr<LinkTraffic> traffic;
    {
        // Over, but for the report: the front may open again from inside it.
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = nullptr;
        receiving_ = nullptr;
        traffic = std::move(traffic_);
        closeWhenIdle_ = false;
        phase_ = Phase::reporting;
        stopReceiving_.store(false, std::memory_order_relaxed);
        closingThread_ = std::thread::id();
    }
    traffic.reset();
    front_.linkClosed();
    std::lock_guard<std::mutex> lock(mutex_);
    // An open from inside the report has moved on already.
    if (phase_ == Phase::reporting) phase_ = Phase::idle;
    ++closesReported_;
    idle_.notify_all();
}

DeviceLink::Stats DeviceLink::stats() const {
    Stats s;
    s.messagesIn = counters_.messagesIn.load(std::memory_order_relaxed);
    s.messagesOut = counters_.messagesOut.load(std::memory_order_relaxed);
    s.bytesIn = counters_.bytesIn.load(std::memory_order_relaxed);
    s.bytesOut = counters_.bytesOut.load(std::memory_order_relaxed);
    std::shared_ptr<const LineCounters> line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line = lineCounters_;
    }
    if (line != nullptr) {
        s.droppedBytes = line->droppedBytes.load(std::memory_order_relaxed);
        s.droppedMessages = line->droppedMessages.load(std::memory_order_relaxed);
        s.crcErrors = line->crcErrors.load(std::memory_order_relaxed);
    }
    return s;
}

bool DeviceLink::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_ != nullptr;
}

std::string DeviceLink::endReason() const {
    std::shared_ptr<LinkEnd> end;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end = linkEnd_;
    }
    return end == nullptr ? std::string() : end->text();
}

std::string DeviceLink::connectionAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != Phase::open) return std::string();
    // The address field is the connection's own and fixed once it is open.
    return std::string(connection_->address);
}

DeviceLink::SendResult DeviceLink::send(const uint8_t* bytes, int length, int* status, SendFailure* cause) {
    iConnection* c = nullptr;
    LinkTraffic* traffic = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ != Phase::open) return SendResult::noConnection;
        ++users_;
        c = connection_;
        traffic = traffic_.get();
    }
    if (traffic != nullptr) traffic->sent(bytes, length);
    SendResult result = SendResult::error;
    try {
        const ThreadMark sending(this, ThreadMark::Role::send);
        takeSendFailure();  // nothing left over from an earlier send
        const int code = c->sendData(bytes, length, 0);
        if (status != nullptr) *status = code;
        result = code == 0 ? SendResult::sent : SendResult::failed;
        if (cause != nullptr) {
            *cause = result == SendResult::failed ? takeSendFailure() : SendFailure{};
            cause->fault = faultOfSendStatus(code);
        }
    } catch (...) {
        result = SendResult::error;
    }

    iConnection* finish = nullptr;
    std::shared_ptr<LinkEnd> end;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Still this connection's record: no close completes, so no open
        // replaces it, while this send is counted.
        if (result == SendResult::failed && cause != nullptr) end = linkEnd_;
        --users_;
        if (closeWhenIdle_ && users_ == 0 && sendsOnThisThread() == 0) {
            closeWhenIdle_ = false;
            finish = connection_;
        }
        idle_.notify_all();
    }
    if (finish != nullptr) finishClose(finish, false);
    if (end != nullptr) cause->endReason = end->text();
    return result;
}

void DeviceLink::connectionLostHandler(const char*, int, void* context) {
    if (context == nullptr) return;
    try {
        auto* link = static_cast<DeviceLink*>(context);
        const std::shared_ptr<void> alive = link->front_.keepAlive();
        link->onConnectionLost();
    } catch (...) {
    }
}

void DeviceLink::onConnectionLost() {
    if (!front_.takesLostLinks()) return;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ == Phase::opening) {
            lostWhileOpening_ = true;
            return;
        }
        // Nothing open, or a close already takes care of it.
        if (phase_ != Phase::open) return;
        if (linkEnd_ != nullptr) reason = linkEnd_->text();
        // A connection module tells no cause, nor does a transport that
        // found none to note.
        if (reason.empty()) reason = std::string(connection_->address) + ": the link was lost";
    }
    front_.linkLost(reason);
    close(false);
}

bool DeviceLink::enterDelivery(iConnection* source, LinkTraffic*& traffic) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Early bytes wait until the front has been told of the connection; a
    // close ends the wait and takes nothing more.
    idle_.wait(lock, [&] { return !holdDeliveries_ || phase_ == Phase::closing; });
    if (phase_ == Phase::closing || source != receiving_) return false;
    ++deliveries_;
    traffic = traffic_.get();
    return true;
}

void DeviceLink::leaveDelivery() {
    std::lock_guard<std::mutex> lock(mutex_);
    --deliveries_;
    idle_.notify_all();
}

void DeviceLink::dataReceivedHandler(iConnection* source, uint8_t* bytes, int length, void* context) {
    if (context == nullptr) return;
    auto* link = static_cast<DeviceLink*>(context);
    try {
        LinkTraffic* traffic = nullptr;
        if (!link->enterDelivery(source, traffic)) return;
        if (traffic != nullptr) traffic->received(bytes, length);
        try {
            link->front_.linkReceived(source, bytes, length);
        } catch (...) {
        }
        link->leaveDelivery();
    } catch (...) {
    }
}

void DeviceLink::batchReceivedHandler(iConnection* source, const FrameBatch& batch, void* context) {
    if (context == nullptr || batch.count == 0) return;
    auto* link = static_cast<DeviceLink*>(context);
    try {
        // One lock for the whole batch, counted and captured at once.
        LinkTraffic* traffic = nullptr;
        if (!link->enterDelivery(source, traffic)) return;
        if (traffic != nullptr) traffic->receivedBatch(batch, link->stopReceiving_);
        try {
            link->front_.linkReceivedBatch(source, batch);
        } catch (...) {
        }
        link->leaveDelivery();
    } catch (...) {
    }
}

}  // namespace tavim

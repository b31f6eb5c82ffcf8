#pragma once
// DeviceLink: one device's connection as a front (the flat device object, a
// handle of the handle interface) uses it. It opens the connection through
// the connection factory with the reason for a failure, hands the received
// data to the front, sends through it, handles a lost link, and closes so that
// once close returns nothing of the connection runs any more:
//  - close ends the connection's I/O first (the library's own transports; a
//    blocked send returns), then waits for the sends and deliveries in
//    progress on other threads, then releases the connection;
//  - a close on a thread the front says is inside its callbacks does not wait
//    for what it is part of;
//  - the library's own transports get the link's callbacks with the open (a
//    connection module gets them after its OpenConnection); data that
//    arrives before the front was told the link is up waits, on the thread
//    that delivers it, until it has been, and then reaches the front first.
//
// The front learns of each step through DeviceLink::Front, on the thread
// named there. No lock of the link is held while the front or the connection
// is called.

#include <tavim/iConnection.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/link_traffic.h"
#include "transport/frame_block.h"
#include "transport/line_counters.h"
#include "transport/open_result.h"
#include "transport/send_failure.h"

namespace tavim {

class DeviceLink {
public:
    class Front {
    public:
        // open has begun / the connection is up (received data is held until
        // this returns) / nothing took the address. On the opener's thread.
        virtual void linkOpening() {}
        virtual void linkOpened() {}
        virtual void linkOpenFailed() {}
        // close has begun / the connection is released. On the closer's
        // thread (for a lost link, the transport's).
        virtual void linkClosing() {}
        virtual void linkClosed() {}
        // The link broke, for reason (the address and the cause, as the
        // transport noted it); the close that releases the connection
        // follows at once. On the transport's thread. A front that does not
        // take lost links keeps the broken connection until it closes it.
        virtual void linkLost(const std::string& reason) { (void)reason; }
        virtual bool takesLostLinks() const { return true; }
        // Held while the transport's thread handles a lost link. A front that
        // the host may free once its close returns keeps itself alive here:
        // the close after a lost link runs on the transport's thread, and the
        // host's close that waits for it may return while that thread is
        // still leaving the link's lock.
        virtual std::shared_ptr<void> keepAlive() { return nullptr; }
        // One delivery of received bytes, on the transport's thread; borrowed
        // for the call. A close waits for it unless it runs inside it.
        virtual void linkReceived(iConnection* source, uint8_t* bytes, int length) = 0;
        // The messages of one read at once (the library's own transports with
        // in-order delivery), as views valid for the call; a front that keeps
        // one holds a BlockRef of its block. By default each goes to
        // linkReceived in turn.
        virtual void linkReceivedBatch(iConnection* source, const FrameBatch& batch) {
            for (std::size_t i = 0; i < batch.count; ++i) {
                linkReceived(source, const_cast<uint8_t*>(batch.frames[i].bytes),
                             static_cast<int>(batch.frames[i].length));
            }
        }
        // A close has begun: a delivery the front holds back (a full queue)
        // must stop waiting now.
        virtual void linkStopDelivering() {}
        // True on a thread that runs one of the front's callbacks (a close
        // there neither waits for another close nor, inside a delivery, for
        // the deliveries). closingInsideDelivery: such a close has begun.
        virtual bool insideCallback() const { return false; }
        virtual bool insideDelivery() const { return false; }
        virtual void closingInsideDelivery() {}

    protected:
        ~Front() = default;
    };

    enum class OpenResult { opened, failed, alreadyOpen };
    enum class SendResult { sent, noConnection, failed, error };

    explicit DeviceLink(Front& front) : front_(front) {}
    // Closes a connection that is still open.
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Opens a connection to address (as the connection factory reads it).
    // alreadyOpen, reporting nothing, while one exists or another open runs.
    // failure, when given, tells why an open failed.
    OpenResult open(const std::string& address, const OpenOptions& options, OpenFailure* failure);

    // Closes the connection (see above). byHost: a host's close, which waits
    // for another close in progress (unless on a thread that close may wait
    // for); the close after a lost link leaves one in progress alone.
    void close(bool byHost = true);

    bool isOpen() const;
    // The open connection's own address (the device a listing picked), or
    // "" without one.
    std::string connectionAddress() const;

    // Why the open connection's link ended, as its transport noted it, even
    // before the loss is reported (a send that found the port gone); "" while
    // it has not, and for a connection module, which tells no cause.
    std::string endReason() const;

    // Sends through the connection. failed: the connection's send failed
    // (its status in *status when given, and in *cause the fault that status
    // means, what the library's own transports say of it and the
    // connection's endReason; a module tells the status only); error: it
    // threw.
    SendResult send(const uint8_t* bytes, int length, int* status = nullptr, SendFailure* cause = nullptr);

    // The link's counters since it was made: messages and bytes each way
    // (sends the connection was given, deliveries the front got), and what
    // the transport's framing discarded (the library's own transports).
    struct Stats {
        uint64_t messagesIn = 0, messagesOut = 0, bytesIn = 0, bytesOut = 0;
        uint64_t droppedBytes = 0, droppedMessages = 0, crcErrors = 0;
    };
    Stats stats() const;

private:
    static void dataReceivedHandler(iConnection* source, uint8_t* bytes, int length, void* context);
    static void batchReceivedHandler(iConnection* source, const FrameBatch& batch, void* context);
    // A delivery's start (false: none is taken now) and end.
    bool enterDelivery(iConnection* source, LinkTraffic*& traffic);
    void leaveDelivery();
    static void connectionLostHandler(const char* address, int reason, void* context);
    void onConnectionLost();
    void finishClose(iConnection* c, bool closed);
    int sendsOnThisThread() const;

    Front& front_;
    // Where this open's connection notes why its link ended.
    std::shared_ptr<LinkEnd> linkEnd_;

    // Where the link is in its round: idle -> opening -> open -> closing ->
    // reporting -> idle (an open that finds nothing goes back to idle). The
    // front may open again from inside the report: reporting -> opening.
    enum class Phase {
        idle,       // no connection
        opening,    // between the start of open and publishing connection_
        open,       // connection_ is published
        closing,    // a close has taken over connection_
        reporting   // connection_ is released; a close tells the front it is over
    };

    // Guards everything below. Never held while calling the connection or
    // the front.
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Phase phase_ = Phase::idle;
    iConnection* connection_ = nullptr;
    iConnection* receiving_ = nullptr;  // whose deliveries are taken (set once the factory returned it)
    bool builtIn_ = false;              // connection_ is one of the library's own transports
    int users_ = 0;                     // sends in flight through connection_
    int deliveries_ = 0;                // deliveries in the data handler
    bool holdDeliveries_ = false;       // from the start of open until the front was told of it
    bool lostWhileOpening_ = false;     // reported once open has published the connection
    std::atomic<bool> stopReceiving_{false};  // phase_ is closing, read by a batch's loop without the lock
    std::thread::id closingThread_;     // while closing
    bool closeWhenIdle_ = false;        // while closing: the closer was itself inside a send
    uint64_t closesReported_ = 0;       // closes whose report to the front has ended
    std::unique_ptr<LinkTraffic> traffic_;  // while receiving_ is set
    TrafficCounters counters_;
    std::shared_ptr<const LineCounters> lineCounters_;  // the last connection's, kept after it closed
};

}  // namespace tavim

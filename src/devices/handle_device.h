#pragma once
// One device of the handle interface: a DeviceLink whose deliveries go
// through a bounded queue, either to the host's callbacks on the device's own
// delivery thread (one at a time, in arrival order) or to tavim_receive; or,
// inline (TAVIM_OPEN_INLINE), straight to the callbacks on the transport's
// own thread.
//
// The state is shared by the host's handle and the delivery thread, so a
// tavim_close from inside a callback frees the handle while the delivery
// thread still unwinds through what it co-owns.

#include <tavim/devices.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/delivery_queue.h"
#include "devices/open_options.h"
#include "devices/pending_requests.h"
#include "devices/reconnector.h"
#include "devices/usb_identity.h"
#include "link/device_link.h"

namespace tavim {

class HandleDevice final : public DeviceLink::Front, public std::enable_shared_from_this<HandleDevice> {
public:
    // events null: queue mode. options as readOpenOptions gave them.
    HandleDevice(const tavim_events* events, void* user, const HandleOptions& options = {});
    ~HandleDevice();
    HandleDevice(const HandleDevice&) = delete;
    HandleDevice& operator=(const HandleDevice&) = delete;

    // Opens the link; the handle is what the callbacks are given. On failure
    // the code and failure->text say why, and nothing is left running.
    int open(const std::string& address, tavim_device* handle, OpenFailure& failure);
    // Lets the callbacks begin, once the host holds the handle: a callback
    // may close it, and a close must not meet the open still running.
    void startDelivering();
    // Closes the link and ends the delivery thread (see tavim_close).
    void close();

    // 0 or a TAVIM_E_ code, with the reason in *why.
    int send(const uint8_t* bytes, int length, std::string* why);
    int receive(int timeoutMs, uint8_t* buffer, int capacity, int* length, std::string* why);
    // Sends request (a type 1 record) and waits for its response (see
    // tavim_request); *response is a new record for the caller.
    int request(const TAVIMMessageRecord& request, int timeoutMs, TAVIMMessageRecord** response, std::string* why);

    // Queue mode: the signal that is set while a delivery or the loss waits,
    // made on first use; null when the system gave none (*why says so).
    platform::WaitSignal* waitSignal(std::string* why);

    // The link's counters and the queue's peak (see tavim_stats).
    void stats(tavim_device_stats& out) const;

    bool queueMode() const { return queueMode_; }
    bool inlineMode() const { return inline_; }
    const std::string& address() const { return address_; }
    // Why the link ended (see tavim_device_error): "" while it has not. Set
    // before the lost callback; without reconnect never changed after. Every
    // text it pointed at stays while the handle lives, so any thread may
    // read it.
    const char* errorText() const { return errorText_.load(std::memory_order_acquire); }

private:
    void linkLost(const std::string& reason) override;
    void linkOpened() override;
    void linkClosed() override;
    // Reconnect: one try at opening the address again, on the reconnect
    // thread; true once up again or closing.
    bool reopen();
    void reportRestored();
    void setErrorText(const std::string& text);
    void setErrorTextHeld(const std::string& text);  // errorLock_ held
    // Publishes reason as the current link's loss (again: also when one is
    // published already); returns the loss's published text.
    std::string publishLoss(const std::string& reason, bool again);
    // The text a call that meets the ended link gives: the reason once known
    // (noted, else the link's), published as the loss's.
    std::string lostText(std::string noted = std::string());
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    void linkReceived(iConnection* source, uint8_t* bytes, int length) override;
    void linkReceivedBatch(iConnection* source, const FrameBatch& batch) override;
    void linkStopDelivering() override;
    void deliverLoop();
    // One delivery to the callbacks; inline, the caller marks the thread.
    // offer: a request may wait for it.
    void deliver(const uint8_t* bytes, int length, bool offer = true);
    // A batch's deliveries in order, as deliver, until the device closes.
    void deliverAll(const FrameView* views, std::size_t count);
    void reportLost();
    // Inline: the transport's thread waits here until the callbacks may
    // begin; false once the device is closing.
    bool waitUntilDelivering();
    // Inline, from inside one of the device's callbacks: the transport's
    // thread is inside its own reading work, which its close must not run
    // in, so another thread closes the link.
    void closeFromInsideInlineCallback();
    bool onDeliveryThread() const { return std::this_thread::get_id() == delivererId_; }

    const tavim_events events_;
    void* const user_;
    const bool queueMode_;
    const bool inline_;
    const bool reconnect_;
    tavim_device* handle_ = nullptr;
    std::string address_;
    std::string openAddress_;  // what a reconnect opens; under errorLock_
    // A USB device picked by position: what a reconnect looks for instead; under errorLock_.
    std::optional<UsbIdentity> reopenIdentity_;
    OpenOptions linkOptions_;
    const HandleOptions options_;

    // Before the queue, which uses it until it goes.
    std::mutex signalLock_;
    std::unique_ptr<platform::WaitSignal> signal_;
    DeliveryQueue queue_;
    std::atomic<bool> lost_{false};    // the link ended other than by close
    std::atomic<bool> closed_{false};  // close has begun: no callback follows
    std::atomic<bool> sendEndedLink_{false};  // a send timed out or found the peer gone: the link is over
    // Why the link ended: published once, by linkLost or a send that found
    // the end first, through errorText_, which points at "" until then.
    std::mutex errorLock_;
    std::deque<std::string> errorTexts_;  // each text errorText_ gave, kept until the handle goes
    std::atomic<const char*> errorText_{""};
    std::atomic<const char*> lossText_{""};  // the last loss's, among errorTexts_
    bool lossPublished_ = false;  // the current link's loss is in lossText_; under errorLock_
    std::atomic<bool> reopening_{false};  // the reconnect thread is inside link_.open
    std::atomic<uint64_t> reconnects_{0};  // links the reconnect opened (tavim_stats)
    std::unique_ptr<Reconnector> reconnector_;
    std::thread deliverer_;
    std::thread::id delivererId_;

    // Inline: the callbacks wait for startDelivering; a loss found while
    // the open still ran is reported then.
    std::mutex inlineLock_;
    std::condition_variable inlineReleased_;
    bool inlineHeld_ = true;
    bool lostBeforeRelease_ = false;
    std::thread lateLost_;  // reports that loss

    // Requests waiting for their response: queue mode matches a delivery
    // before it is queued (a response never waits behind a full queue),
    // callback mode after the callbacks have had it.
    PendingRequests pending_;

    std::mutex receiversLock_;
    std::condition_variable receiversLeft_;
    // Threads inside tavim_receive or tavim_request. On a cache line of its
    // own: each tavim_receive changes it, and the link's state beside it is
    // the reader thread's.
    alignas(64) std::atomic<int> receivers_{0};
    // Counts its thread among receivers_ while it lives.
    class Receiver;

    // Last: closed first on teardown, while what its front uses still exists.
    alignas(64) DeviceLink link_{*this};
};

}  // namespace tavim

// What the host holds: a handle to the shared state.
struct tavim_device {
    std::shared_ptr<tavim::HandleDevice> state;
};

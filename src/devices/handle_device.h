#pragma once
// One device of the handle interface: a DeviceLink whose deliveries go
// through a bounded queue, either to the host's callbacks on the device's own
// delivery thread (one at a time, in arrival order) or to tavim_receive.
//
// The state is shared by the host's handle and the delivery thread, so a
// tavim_close from inside a callback frees the handle while the delivery
// thread still unwinds through what it co-owns.

#include <tavim/devices.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/delivery_queue.h"
#include "link/device_link.h"

namespace tavim {

class HandleDevice final : public DeviceLink::Front, public std::enable_shared_from_this<HandleDevice> {
public:
    // events null: queue mode.
    HandleDevice(const tavim_events* events, void* user);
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

    // The link's counters and the queue's peak (see tavim_stats).
    void stats(tavim_device_stats& out) const;

    bool queueMode() const { return queueMode_; }
    const std::string& address() const { return address_; }

private:
    void linkLost() override;
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    void linkReceived(iConnection* source, uint8_t* bytes, int length) override;
    void linkStopDelivering() override;
    void deliverLoop();
    void deliver(std::vector<uint8_t>& bytes);  // one delivery to the callbacks
    bool onDeliveryThread() const { return std::this_thread::get_id() == delivererId_; }

    const tavim_events events_;
    void* const user_;
    const bool queueMode_;
    tavim_device* handle_ = nullptr;
    std::string address_;

    DeliveryQueue queue_{TAVIM_QUEUE_DELIVERIES, TAVIM_QUEUE_BYTES};
    std::atomic<bool> lost_{false};    // the link ended other than by close
    std::atomic<bool> closed_{false};  // close has begun: no callback follows
    std::atomic<bool> sendTimedOut_{false};  // a send timed out, which ends the link
    std::thread deliverer_;
    std::thread::id delivererId_;

    std::mutex receiversLock_;
    std::condition_variable receiversLeft_;
    int receivers_ = 0;  // threads inside tavim_receive

    // Last: closed first on teardown, while what its front uses still exists.
    DeviceLink link_{*this};
};

}  // namespace tavim

// What the host holds: a handle to the shared state.
struct tavim_device {
    std::shared_ptr<tavim::HandleDevice> state;
};

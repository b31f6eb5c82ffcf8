#pragma once
// The reader thread of a USB connection and the state it shares with it.
//
// The state lives in a shared object that the reader holds too, so it
// outlives the connection whenever the reader does: a host callback may close
// and delete the connection while the reader waits inside that very delivery,
// and the reader then ends on its own when the delivery returns, without
// touching the connection again.

#include <memory>
#include <mutex>
#include <thread>

#include "platform/hid.h"
#include "transport/batch_delivery.h"

namespace tavim {
class USBConnection;
}

namespace tavim::usb {

struct ReaderLink {
    ReaderLink(std::unique_ptr<platform::HidDevice> openDevice, uint32_t reportLength)
        : device(std::move(openDevice)), inputReportLength(reportLength) {}

    const std::unique_ptr<platform::HidDevice> device;
    const uint32_t inputReportLength;

    std::mutex mutex;                // guards the fields below
    USBConnection* owner = nullptr;  // null from the moment close begins
    BatchCallback batch = nullptr;   // with a data callback: each drain's messages at once
    void* batchContext = nullptr;
    std::thread reporter;            // the thread that reports the lost link
};

// The reader thread's body: reads, sorts and delivers input reports until the
// link's owner is gone or the device fails (then reports the lost link,
// after the messages read before). Each blocking read is followed by a
// drain of the reports already waiting (up to a block's worth), and their
// messages are handed over together. A payload read while the owner has no
// data callback is dropped.
void runReader(std::shared_ptr<ReaderLink> link);

}  // namespace tavim::usb

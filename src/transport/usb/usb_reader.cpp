#include "transport/usb/usb_reader.h"

#include <vector>

#include "transport/thread_mark.h"
#include "transport/usb/input_reports.h"
#include "transport/usb/usb_connection.h"

namespace tavim::usb {
namespace {

// Hands one payload to the owner's dataCallback (none: dropped). False when
// the connection is closing, before or during the delivery: the reader must
// then end.
bool deliver(ReaderLink& link, const InputReportSorter::Payload& payload) {
    DataCallback callback;
    void* context;
    USBConnection* owner;
    {
        std::lock_guard lock(link.mutex);
        owner = link.owner;
        if (owner == nullptr) return false;
        callback = owner->dataCallback;
        if (callback == nullptr) return true;
        context = owner->dataContext;
    }
    // The callback may close and delete the connection; owner is only passed
    // on from here, never used. A close from inside this delivery does not
    // wait for the reader.
    try {
        const ThreadMark mark(owner, ThreadMark::Role::delivery);
        callback(owner, payload.data, static_cast<int>(payload.length), context);
    } catch (...) {
    }
    std::lock_guard lock(link.mutex);
    return link.owner != nullptr;
}

}  // namespace

void runReader(std::shared_ptr<ReaderLink> link) {
    try {
        InputReportSorter sorter;
        std::vector<uint8_t> report(link->inputReportLength);
        for (;;) {
            std::size_t length = 0;
            const platform::HidReadResult result = link->device->readInputReport(report.data(), report.size(), length);
            if (result == platform::HidReadResult::stopped) return;
            if (result == platform::HidReadResult::failed) {
                // A read that close ended is not a lost link: close clears the owner first.
                std::lock_guard lock(link->mutex);
                if (link->owner != nullptr) link->owner->onConnectionLost();
                return;
            }
            if (length == 0) continue;
            if (std::optional<InputReportSorter::Payload> payload = sorter.handle(report.data(), length)) {
                if (!deliver(*link, *payload)) return;
            }
        }
    } catch (...) {
        // Nothing may leave a thread; the reader just ends.
    }
}

}  // namespace tavim::usb

#include "transport/usb/usb_reader.h"

#include "transport/thread_mark.h"
#include "transport/usb/input_reports.h"
#include "transport/usb/report_batch.h"
#include "transport/usb/usb_connection.h"

namespace tavim::usb {
namespace {

// Most reports one drain takes after its blocking read, besides the room of a block.
constexpr std::size_t kMostReports = 1024;

// Sorts one report read into the batch's room; a message it completes joins
// the batch (in place when it is the report itself).
void sortInto(InputReportSorter& sorter, ReportBatch& batch, uint8_t* report, std::size_t length) {
    if (length == 0) return;
    const std::optional<InputReportSorter::Payload> payload = sorter.handle(report, length);
    if (!payload) return;
    if (payload->data == report + 1) batch.keepInReport(payload->data, payload->length);
    else batch.copyIn(payload->data, payload->length);
}

// Hands the batch's messages to the owner: all at once to the batch callback
// when there is one, else one by one to the data callback (none: dropped).
// False when the connection is closing, before or during the delivery: the
// reader must then end.
bool deliver(ReaderLink& link, const ReportBatch& batch) {
    const std::vector<FrameView>& messages = batch.messages();
    std::size_t next = 0;
    while (next < messages.size()) {
        DataCallback callback;
        void* context;
        BatchCallback batchCallback;
        void* batchContext;
        USBConnection* owner;
        {
            std::lock_guard lock(link.mutex);
            owner = link.owner;
            if (owner == nullptr) return false;
            callback = owner->dataCallback;
            if (callback == nullptr) return true;
            context = owner->dataContext;
            batchCallback = next == 0 ? link.batch : nullptr;
            batchContext = link.batchContext;
        }
        // The callback may close and delete the connection; owner is only
        // passed on from here, never used. A close from inside this delivery
        // does not wait for the reader.
        try {
            const ThreadMark mark(owner, ThreadMark::Role::delivery);
            if (batchCallback != nullptr) {
                next = messages.size();
                batchCallback(owner, FrameBatch{messages.data(), messages.size()}, batchContext);
            } else {
                const FrameView& m = messages[next++];
                callback(owner, const_cast<uint8_t*>(m.bytes), static_cast<int>(m.length), context);
            }
        } catch (...) {
        }
    }
    std::lock_guard lock(link.mutex);
    return link.owner != nullptr;
}

}  // namespace

void runReader(std::shared_ptr<ReaderLink> link) {
    try {
        InputReportSorter sorter;
        ReportBatch batch(link->inputReportLength);
        const std::size_t capacity = link->inputReportLength;
        for (;;) {
            // One blocking read, then whatever else the system already holds.
            std::size_t length = 0;
            uint8_t* report = batch.reportRoom();
            platform::HidReadResult result = link->device->readInputReport(report, capacity, length);
            for (std::size_t reports = 1; result == platform::HidReadResult::report; ++reports) {
                sortInto(sorter, batch, report, length);
                if (reports >= kMostReports || !batch.roomForAnother()) break;
                report = batch.reportRoom();
                result = link->device->takeWaitingReport(report, capacity, length);
            }
            if (result == platform::HidReadResult::stopped) return;
            // What came before a failed read is delivered first.
            if (!batch.messages().empty() && !deliver(*link, batch)) return;
            batch.clear();
            if (result == platform::HidReadResult::failed) {
                // A read that close ended is not a lost link: close clears the owner first.
                std::lock_guard lock(link->mutex);
                if (link->owner != nullptr) link->owner->onConnectionLost();
                return;
            }
        }
    } catch (...) {
        // Nothing may leave a thread; the reader just ends.
    }
}

}  // namespace tavim::usb

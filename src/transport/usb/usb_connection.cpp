#include "transport/usb/usb_connection.h"

#include <tavim/devices.h>

#include <cstring>
#include <optional>
#include <string>

#include "transport/thread_mark.h"
#include "transport/send_failure.h"
#include "transport/usb/hid_service_choice.h"
#include "transport/usb/usb_reader.h"

namespace tavim {

USBConnection::~USBConnection() { close(); }

namespace {

int codeOf(platform::HidOpenProblem problem) {
    switch (problem) {
    case platform::HidOpenProblem::access: return TAVIM_E_ACCESS;
    case platform::HidOpenProblem::busy: return TAVIM_E_BUSY;
    case platform::HidOpenProblem::resources: return TAVIM_E_MEMORY;
    // A path that is no HID device names no device this transport can use.
    case platform::HidOpenProblem::notHid:
    case platform::HidOpenProblem::notFound:
    case platform::HidOpenProblem::other: break;
    }
    return TAVIM_E_NOT_FOUND;
}

// Why path did not open: the service opens it once more to say.
void noteOpenFailure(OpenFailure* failure, const std::string& path) {
    if (failure == nullptr) return;
    const std::optional<platform::HidOpenFailure> why = usb::hidService().openFailure(path);
    if (why) noteFailure(failure, codeOf(why->problem), "cannot open " + path + ": " + why->message);
    else noteFailure(failure, TAVIM_E_NOT_FOUND, "cannot open " + path);
}

}  // namespace

bool USBConnection::openDevicePath(const char* path, OpenFailure* failure) {
    if (path == nullptr || link_ != nullptr) return false;
    std::unique_ptr<platform::HidDevice> device = usb::hidService().open(path);
    if (device == nullptr) {
        noteOpenFailure(failure, path);
        return false;
    }
    if (std::optional<platform::HidReportLengths> lengths = device->reportLengths()) {
        featureReportLength_ = lengths->feature;
        inputReportLength_ = lengths->input;
    } else {
        featureReportLength_ = kDefaultFeatureReportLength;
        inputReportLength_ = kDefaultInputReportLength;
    }
    featureReport_.assign(featureReportLength_, 0);
    auto link = std::make_shared<usb::ReaderLink>(std::move(device), inputReportLength_);
    link->owner = this;
    link->batch = batch_;
    link->batchContext = batchContext_;
    // Set before the reader starts: a device gone at once is reported
    // through it (onConnectionLost reads link_ on the reader).
    link_ = link;
    try {
        readerThread_ = std::thread([link, self = this] {
            const ThreadMark mark(self, ThreadMark::Role::reader);
            usb::runReader(link);
        });
    } catch (...) {
        link_.reset();
        noteFailure(failure, TAVIM_E_MEMORY, "cannot start the reader thread");
        return false;
    }
    return true;
}

void USBConnection::close() {
    if (!link_) return;
    std::thread reporter;
    {
        std::lock_guard lock(link_->mutex);
        link_->owner = nullptr;  // from here the reader reads, delivers and reports no more
        reporter = std::move(link_->reporter);
    }
    link_->device->stop();
    // A send waiting for the device's answer to its feature report ends now
    // (failed) rather than when the system gives up on the device.
    link_->device->closeHandle();
    if (readerThread_.joinable()) {
        // Called from inside a delivery, the reader waits for this very call:
        // it ends by itself when the delivery returns and frees the link then.
        // Otherwise a delivery in progress finishes first.
        if (ThreadMark::inside(this, ThreadMark::Role::delivery) || ThreadMark::inside(this, ThreadMark::Role::reader)) {
            readerThread_.detach();
        } else {
            readerThread_.join();
        }
    }
    // A lost-link report in progress finishes too, unless this is it.
    if (reporter.joinable()) {
        if (reporter.get_id() == std::this_thread::get_id()) reporter.detach();
        else reporter.join();
    }
    {
        // A send in progress finishes with the device still there.
        std::lock_guard lock(sendLock_);
        link_.reset();
        featureReport_.clear();
        featureReport_.shrink_to_fit();
    }
}

void USBConnection::setAddress(const char* text) {
    if (!link_) {
        storeAddress(text);
        return;
    }
    // A lost-link report copies the address under the link's lock.
    std::lock_guard lock(link_->mutex);
    storeAddress(text);
}

void USBConnection::closeHandle() {
    if (link_) link_->device->closeHandle();
}

void USBConnection::setDataCallback(DataCallback callback, void* context) {
    if (!link_) {
        iConnection::setDataCallback(callback, context);
        return;
    }
    // The reader reads the two fields under the link's lock.
    std::lock_guard lock(link_->mutex);
    iConnection::setDataCallback(callback, context);
}

void USBConnection::setCallbacks(const LinkCallbacks& callbacks) {
    // Before the reader starts, which then reads them under the link's lock.
    iConnection::setDataCallback(callbacks.data, callbacks.dataContext);
    disconnectCallback = callbacks.lost;
    disconnectContext = callbacks.lostContext;
    batch_ = callbacks.batch;
    batchContext_ = callbacks.batchContext;
}

int USBConnection::sendData(const uint8_t* data, int length, int) {
    std::lock_guard lock(sendLock_);
    if (!link_) {
        noteSendFailure("the device is closed");
        return TAVIM_STATUS_NOT_OPEN;
    }
    // A payload goes out as one report, after the report-ID byte; the host
    // splits longer messages into blocks itself.
    if (length < 0 || (data == nullptr && length > 0)) return TAVIM_STATUS_REFUSED;
    if (static_cast<uint64_t>(length) + 1 > featureReportLength_) return TAVIM_STATUS_TOO_LARGE;
    std::memset(featureReport_.data(), 0, featureReport_.size());
    featureReport_[0] = kFeatureReportId;
    if (length > 0) std::memcpy(featureReport_.data() + 1, data, static_cast<std::size_t>(length));
    if (link_->device->sendFeatureReport(featureReport_.data(), featureReport_.size())) return TAVIM_STATUS_OK;
    noteSendFailure("the device refused the feature report");
    return TAVIM_STATUS_REFUSED;
}

void USBConnection::onConnectionLost() {
    // Called by the reader with the link's lock held. A read that fails on
    // an open device is the device gone: hidraw fails reads once it is.
    if (linkEnd_ != nullptr) linkEnd_->note(std::string(getAddress()) + ": the device was removed");
    const DisconnectCallback callback = disconnectCallback;
    if (callback == nullptr || !link_ || link_->reporter.joinable()) return;
    const std::string address(getAddress());
    void* const context = disconnectContext;
    try {
        link_->reporter = std::thread([callback, address, context] {
            try {
                callback(address.c_str(), 1, context);
            } catch (...) {
            }
        });
    } catch (...) {
        // No thread to report on: the link is lost without a report.
    }
}

}  // namespace tavim

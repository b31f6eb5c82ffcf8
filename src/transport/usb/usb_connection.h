#pragma once
// A connection to one USB HID device: payloads go out as feature report 5,
// a reader thread takes input reports in, sorts them and joins block series.

#include <tavim/iConnection.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/link_callbacks.h"
#include "transport/open_result.h"

namespace tavim {
namespace usb {
struct ReaderLink;
}

class USBConnection final : public iConnection {
public:
    // Report lengths used when the device's report layout cannot be read.
    static constexpr uint32_t kDefaultFeatureReportLength = 64;
    static constexpr uint32_t kDefaultInputReportLength = 128;
    static constexpr uint8_t kFeatureReportId = 5;

    USBConnection() = default;
    ~USBConnection() override;
    USBConnection(const USBConnection&) = delete;
    USBConnection& operator=(const USBConnection&) = delete;

    // Ends the reader and gives up the device, after a delivery or lost-link
    // report in progress; a send waiting for the device's answer fails at
    // once. Callable from inside a delivery of this connection and from
    // inside its lost-link report, which it then does not wait for.
    void close() override;
    // Gives up only the device; the reader then runs into a failed read.
    void closeHandle() override;
    // 0 sent; 1 the device refused the report (or unusable arguments);
    // 14 the payload does not fit one feature report; 4 not open.
    int sendData(const uint8_t* data, int length, int reserved) override;
    // Replaces the data callback; a payload read while there is none is dropped.
    void setDataCallback(DataCallback callback, void* context) override;
    int getDeviceInfo(DeviceInfo* info) override;
    int getDeviceDetails(DeviceDetails* details) override;

    // Reports a lost link on a thread of its own, so the owner may close and
    // delete the connection from inside the report. Called by the reader,
    // with the link's lock held.
    virtual void onConnectionLost();

    // Opens the device at path and starts the reader; once per object. When
    // it fails, failure (when given) gets the fault and the cause,
    // without the address.
    bool openDevicePath(const char* path, OpenFailure* failure = nullptr);
    // Stores text as the address (cut to 255 characters).
    void setAddress(const char* text);
    // Before openDevicePath: where payloads go (with callbacks.batch, the
    // messages of each drain of waiting reports at once, as views into the
    // reader's block) and where the lost link is reported.
    void setCallbacks(const LinkCallbacks& callbacks);
    // Before openDevicePath: where a lost link notes why, before its report.
    void setLinkEnd(std::shared_ptr<LinkEnd> end) { linkEnd_ = std::move(end); }

    uint32_t featureReportLength() const { return featureReportLength_; }
    uint32_t inputReportLength() const { return inputReportLength_; }

private:
    std::shared_ptr<usb::ReaderLink> link_;
    std::shared_ptr<LinkEnd> linkEnd_;
    BatchCallback batch_ = nullptr;  // handed to the reader at open
    void* batchContext_ = nullptr;
    std::thread readerThread_;
    std::mutex sendLock_;  // a send and the release of the device never overlap
    std::vector<uint8_t> featureReport_;
    uint32_t featureReportLength_ = 0;
    uint32_t inputReportLength_ = 0;
    char serialText_[32] = {};
    char string4Text_[32] = {};
    char productText_[32] = {};
};

}  // namespace tavim

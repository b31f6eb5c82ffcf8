#pragma once
// PellionDelegate: the host's six callbacks, and the only place where the
// library calls the host.

#include <atomic>

#include <tavim/TAVIM.h>

#include "api/device_delegate.h"

namespace tavim {

class PellionDelegate final : public BVDeviceDelegate {
public:
    void onDeviceList(void* device, int type, std::vector<DeviceListEntry> list) override;
    void onDeviceConnectionStateChanged(void* device, int state) override;
    // Calls the data-string callback, then the data-bytes callback, then the
    // response (type 2) or notification (type 3) callback with the parsed
    // record, which then belongs to the host. A record nobody takes is freed.
    void onDeviceDataString(void* device, const char* hexText) override;

    // Each pointer is read once per event, so a registration made while an
    // event is handled applies from the next event on. Atomic because the host
    // registers on its own thread while deliveries run on workers.
    std::atomic<DeviceListCallback> deviceListCallback{nullptr};
    std::atomic<ConnectionStateCallback> connectionStateCallback{nullptr};
    std::atomic<DataStringCallback> dataStringCallback{nullptr};
    std::atomic<DataBytesCallback> dataBytesCallback{nullptr};
    std::atomic<MessageCallback> responseCallback{nullptr};
    std::atomic<MessageCallback> notificationCallback{nullptr};
};

}  // namespace tavim

#pragma once
// BVDeviceDelegate: where the device object sends its events.

#include <vector>

#include <tavim/TAVIM.h>

namespace tavim {

// The device object's event sink. device is the device object itself, which
// the sink hands on to the host as the device handle. Implementations let no
// exception out.
class BVDeviceDelegate {
public:
    // A fresh device list of the given type (0 USB, 2 serial), in the order
    // of enumeration; the texts stay valid until unload. Caller's thread.
    virtual void onDeviceList(void* device, int type, std::vector<DeviceListEntry> list) = 0;
    // The connection state changed to state.
    virtual void onDeviceConnectionStateChanged(void* device, int state) = 0;
    // Received bytes as upper-case hex text, on the delivery's worker thread.
    virtual void onDeviceDataString(void* device, const char* hexText) = 0;

protected:
    ~BVDeviceDelegate() = default;
};

}  // namespace tavim

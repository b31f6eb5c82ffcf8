// The six callback registrations of the C interface.
#include <tavim/TAVIM.h>

#include "api/library_globals.h"

using tavim::eventDelegate;

extern "C" {

// Registering again replaces the earlier callback, because the delegate keeps one per event. The
// delegate is created on first use, so a host can register before it opens a device.
TAVIM_API void OnDeviceList(DeviceListCallback callback) { eventDelegate().deviceListCallback.store(callback); }

TAVIM_API void OnDeviceConnectionStateChanged(ConnectionStateCallback callback) {
    eventDelegate().connectionStateCallback.store(callback);
}

TAVIM_API void OnDeviceDataString(DataStringCallback callback) { eventDelegate().dataStringCallback.store(callback); }

TAVIM_API void OnDeviceDataBytes(DataBytesCallback callback) { eventDelegate().dataBytesCallback.store(callback); }

// Responses and notifications share a callback type but have separate slots, so setting one leaves
// the other unchanged.
TAVIM_API void OnDeviceResponseMessage(MessageCallback callback) { eventDelegate().responseCallback.store(callback); }

TAVIM_API void OnDeviceNotificationMessage(MessageCallback callback) {
    eventDelegate().notificationCallback.store(callback);
}

}  // extern "C"

// The device functions of the C interface; each forwards to the device object.
#include <tavim/TAVIM.h>

#include "api/library_globals.h"

using tavim::deviceObject;

extern "C" {

TAVIM_API void openDevice(void) { deviceObject().open(); }

TAVIM_API void closeDevice(void) { deviceObject().close(); }

TAVIM_API bool isDeviceConnected(void) { return deviceObject().isConnected(); }

// The list callback runs on the calling thread before this returns; when no device is found there
// is no callback.
TAVIM_API void requestDeviceList(int type) { deviceObject().requestDeviceList(type); }

TAVIM_API void setAddress(const char* address) { deviceObject().setAddress(address); }

// Set the type before the address: setAddress picks the address form by the type stored at that
// moment, and a later change of type does not rewrite the stored address.
TAVIM_API void setConnectionType(int type) { deviceObject().setConnectionType(type); }

TAVIM_API void setDeviceID(const char* id) { deviceObject().setDeviceID(id); }

TAVIM_API int sendDataString(const char* hexText) { return deviceObject().sendDataString(hexText); }

TAVIM_API int sendDataBytes(const uint8_t* bytes, int length) { return deviceObject().sendDataBytes(bytes, length); }

}  // extern "C"

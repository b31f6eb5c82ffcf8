// Placeholder until the USB HID transport lands: declines every address and
// lists nothing.
#include "transport/transports.h"

namespace tavim {

iConnection* createUsbConnection(const char*) { return nullptr; }
int enumerateUsbDevices(UsbDeviceVisitor) { return 0; }

}  // namespace tavim

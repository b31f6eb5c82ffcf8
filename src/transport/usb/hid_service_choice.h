#pragma once
// Which HID service the USB transport talks to: the platform's, unless a test
// has put a simulated device in its place.

#include "platform/hid.h"

namespace tavim::usb {

platform::HidService& hidService();

// Makes service the one in use (the caller keeps it alive while it is); null
// goes back to the platform's own.
void useHidService(platform::HidService* service);

}  // namespace tavim::usb

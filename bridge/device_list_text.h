#pragma once
// The text form in which a device list reaches Java.

#include <string>

#include <tavim/TAVIM.h>

namespace tavimj {

// Writes each entry as its four fields (reserved, serialNumber, address,
// productId) separated by "," and closed by ";", the entries joined with
// nothing between them. A null field is written as empty; a count of 0 or
// less, or no entries, gives "". A serial port COM3 gives
// ",COM3,Serial://PORT=COM3,COM3;".
std::string deviceListText(const DeviceListEntry* entries, int count);

}  // namespace tavimj

#include "platform/serial_port.h"

namespace tavim::platform {

// Linux numbers the UART ports from 0: COM1 is ttyS0.
std::string comPortPath(int number) { return "/dev/ttyS" + std::to_string(number - 1); }

}  // namespace tavim::platform

#pragma once
// The termios form of the line settings.

#include <termios.h>

#include "platform/serial_port.h"

namespace tavim::platform {

// Makes t a raw line without flow control, with the frame format and, when it
// is one of the B<rate> speeds, the baud rate of settings. False when
// settings hold a value termios cannot express (data bits outside 5-8,
// parity outside 0-4, stop bits outside 0-2, a baud rate <= 0).
bool applyLineSettings(termios& t, const SerialLineSettings& settings);

// True when baudRate has a B<rate> constant; other rates need termios2.
bool hasStandardSpeed(int baudRate);

}  // namespace tavim::platform

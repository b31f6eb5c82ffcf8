#pragma once
// Baud rates that have no B<rate> constant.

namespace tavim::platform {

// Sets any rate the driver takes through the Linux termios2 interface; false
// when the driver refuses it or rounds it off by more than 2 %.
bool setCustomBaudRate(int fd, int baudRate);

}  // namespace tavim::platform

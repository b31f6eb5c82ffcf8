#include "platform/posix/serial_custom_baud.h"

// <asm/termbits.h> defines its own struct termios, which clashes with the C
// library's <termios.h>; that is why this lives in a file of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tavim::platform {

bool setCustomBaudRate(int fd, int baudRate) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(baudRate);
    t.c_ospeed = static_cast<speed_t>(baudRate);
    if (::ioctl(fd, TCSETS2, &t) != 0) return false;
    termios2 check{};
    if (::ioctl(fd, TCGETS2, &check) != 0) return false;
    const long got = static_cast<long>(check.c_ospeed);
    const long diff = got > baudRate ? got - baudRate : baudRate - got;
    return diff * 50 <= baudRate;
}

}  // namespace tavim::platform

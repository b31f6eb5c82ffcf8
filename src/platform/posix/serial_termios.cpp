/*
 * Turns numeric serial settings into termios flags and speed constants. Small lookups translate
 * each setting and report values they do not know; applyLineSettings runs them all, then edits the
 * caller's structure in memory. Nothing here touches a descriptor, so the caller reads the
 * structure from the port first and writes it back afterwards.
 */
#include "platform/posix/serial_termios.h"

namespace tavim::platform {
namespace {

// B0 stands for "no constant" here. As a real output speed it asks the terminal to hang up, so it
// must not reach cfsetospeed.
speed_t standardSpeedOf(int baudRate) {
    switch (baudRate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

bool characterSize(int dataBits, tcflag_t& size) {
    switch (dataBits) {
    case 5: size = CS5; return true;
    case 6: size = CS6; return true;
    case 7: size = CS7; return true;
    case 8: size = CS8; return true;
    default: return false;
    }
}

bool parityFlags(int parity, tcflag_t& flags) {
    switch (parity) {
    case 0: flags = 0; return true;
    case 1: flags = PARENB | PARODD; return true;
    case 2: flags = PARENB; return true;
    // Mark and space are "sticky" parity: CMSPAR with odd for mark, even for space.
    case 3: flags = PARENB | PARODD | CMSPAR; return true;
    case 4: flags = PARENB | CMSPAR; return true;
    default: return false;
    }
}

bool stopFlags(int stopBits, tcflag_t& flags) {
    switch (stopBits) {
    case 0: flags = 0; return true;
    // termios has no one-and-a-half; a UART given two stop bits with 5 data
    // bits sends one and a half, which is where that setting is meaningful.
    case 1:
    case 2: flags = CSTOPB; return true;
    default: return false;
    }
}

}  // namespace

bool hasStandardSpeed(int baudRate) { return standardSpeedOf(baudRate) != B0; }

bool applyLineSettings(termios& t, const SerialLineSettings& settings) {
    tcflag_t size = 0, parity = 0, stop = 0;
    // Every value is checked before t is changed, so a false return leaves t as it was.
    if (!characterSize(settings.dataBits, size) || !parityFlags(settings.parity, parity) ||
        !stopFlags(settings.stopBits, stop) || settings.baudRate <= 0)
        return false;
    ::cfmakeraw(&t);
    // cfmakeraw clears IXON but leaves IXOFF and IXANY, so software flow control is switched off
    // in full here.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // The old frame bits must go before the new ones are merged in: cfmakeraw leaves CS8 set, and
    // CS7 merged into it would still read as CS8.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, so a device without carrier detect works; CREAD turns
    // the receiver on.
    t.c_cflag |= CLOCAL | CREAD | size | parity | stop;
    // Reads do not block in the driver: poll() does the waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = standardSpeedOf(settings.baudRate);
    // For a rate such as 250000 t keeps its previous speed, and the caller has to set the rate
    // separately once these settings are applied.
    if (speed != B0) {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    }
    return true;
}

}  // namespace tavim::platform

#pragma once
// The serial address: "SERIAL://" (optional, any case) and comma-separated
// NAME=VALUE pairs, for example
//     SERIAL://PORT=COM4,BAUDRATE=9600,STARTINGBYTE=0X02,ENDINGBYTE=0X03,CRCMODE=1

#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace tavim {

// How frames look on the line.
struct SerialFraming {
    bool hasStartByte = false;
    uint8_t startByte = 0x00;
    uint8_t endByte = 0x0A;
    bool crc = false;  // CRCMODE=1: every frame carries a CRC-16
};

struct SerialAddress {
    std::string path;  // the device path to open
    platform::SerialLineSettings line;
    SerialFraming framing;
};

// Why an address was refused.
struct SerialAddressRefusal {
    // The address begins with "SERIAL://" or has a PORT=VALUE piece: it was
    // meant for a serial port (and the serial opener speaks for it).
    bool serialForm = false;
    std::string reason;  // what is wrong, for example "no PORT given"
};

// Reads an address by the key table below; nullopt refuses it, with the
// reason in refusal when given.
//   PORT        COM<n> -> /dev/ttyS<n-1> (n >= 1); a value beginning with "/"
//               is a device path, kept in the letter case it was written in
//   BAUDRATE    decimal                       DATABITS  decimal
//   PARITY      NONE|N ODD|O EVEN|E MARK|M SPACE|S
//   STOPBITS    1 | 1.5 | 2
//   STARTINGBYTE 0X<h[h]> (later digits ignored) | NONE
//   ENDINGBYTE  0X<h[h]> (later digits ignored)
//   CRCMODE     decimal; 1 switches the CRC on
// Names and values are read without regard to case and with blanks trimmed;
// unknown names and pieces that are not exactly NAME=VALUE are ignored; a key
// given twice takes its last value. An address without a port, with a refused
// value, a decimal outside the int range, or longer than 255 characters (the
// most a connection can keep) is refused.
// strict refuses besides: a name not in the table, a piece that is not
// NAME=VALUE, a decimal (also COM<n>'s) with anything but its digits, and a
// frame byte of other than one or two hex digits; the reason names the key
// and the value as written.
std::optional<SerialAddress> parseSerialAddress(std::string_view address,
                                                SerialAddressRefusal* refusal = nullptr, bool strict = false);

}  // namespace tavim

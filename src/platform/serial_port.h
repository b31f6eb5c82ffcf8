#pragma once
// Serial ports: open and configure a port by its path, read and write with
// time limits, stop a blocked reader, and list the ports the machine has.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault.h"

namespace tavim::platform {

// Line settings, numbered as the device-control block of the original
// platform numbers them.
struct SerialLineSettings {
    int baudRate = 9600;
    int dataBits = 8;  // 5 to 8
    int parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

class SerialPort {
public:
    // What read() found. Gone: the line hung up or the port was removed (a
    // pseudo-terminal whose other end closed, a USB adapter pulled); every
    // later read finds the same. Failed: any other error, which may pass.
    enum class ReadStatus { Data, TimedOut, Stopped, Failed, Gone };
    struct ReadResult {
        ReadStatus status;
        int count;  // bytes read when status is Data
    };

    // Opens the port at path for exclusive use and configures it as raw
    // 8-bit-clean line with the given settings and no flow control. Returns
    // null when the port cannot be opened, another holder has it, or it does
    // not take the settings; a refused open keeps nothing open and, when
    // failure is given, says why there: notFound (no such port, or the path
    // names nothing that opens), busy, access, settings (not a terminal, or
    // the line settings were refused) or memory (out of descriptors, handles
    // or memory), with the system's message ("cannot open /dev/ttyUSB0:
    // Permission denied").
    static std::unique_ptr<SerialPort> open(const std::string& path, const SerialLineSettings& settings,
                                            Failure* failure = nullptr);

    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Waits up to timeoutMs for bytes and reads at most capacity of them.
    // Returns Stopped at once, and from then on, after stop().
    ReadResult read(uint8_t* buffer, int capacity, int timeoutMs);

    // Writes data, going on as long as the port keeps taking bytes; gives up
    // once it has taken none for timeoutMs. Returns the number of bytes
    // written (less than length on time-out, failure or stop); end, when
    // given, tells how the write ended: none, timedOut, closed (stop() ended
    // it) or failed with the system's own message.
    int write(const uint8_t* data, int length, int timeoutMs, Failure* end = nullptr);

    // True once a read or a write found the port gone (see ReadStatus::Gone).
    bool gone() const;
    // Why the port is gone, with the system's own message where it gave one
    // ("the line hung up", "Input/output error"); "" while it is not.
    std::string goneReason() const;

    // Waits up to timeoutMs or until stop(); true when stopped.
    bool waitForStop(int timeoutMs);

    // Ends every wait of read(), write() and waitForStop() at once, now and
    // later. Safe to call from any thread while another thread reads.
    void stop();

private:
    struct Handles;
    explicit SerialPort(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

// One serial port of the machine.
struct SerialPortInfo {
    // What follows PORT= in an address for this port: the device path on
    // Linux (/dev/ttyUSB0), the port name on Windows (COM3).
    std::string port;
    // The system's device path: /dev/ttyUSB0, \\.\COM3.
    std::string path;
    // The USB device the port sits on (an adapter or a device with a serial
    // interface): its IDs and strings, 0 and "" where the port sits on none
    // or the system does not tell.
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
};

// The real serial ports. On Linux those the tty class directory shows
// (normally /sys/class/tty), in natural name order: entries backed by a
// device, without serial-core ports whose UART type is unknown (the ttyS
// placeholders every PC kernel creates). On Windows the COM ports of the
// Ports device class in the order SetupAPI gives (ttyClassRoot unused).
std::vector<SerialPortInfo> listSerialPorts(const std::string& ttyClassRoot);

// The device path of port COM<number> (number >= 1): /dev/ttyS<number-1> on
// Linux, \\.\COM<number> on Windows.
std::string comPortPath(int number);

}  // namespace tavim::platform

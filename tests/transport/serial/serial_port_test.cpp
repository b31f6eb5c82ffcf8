/*
 * Tests the serial port on pseudo-terminals and the port listing on a directory tree built for
 * each test. SerialPort::open answers every refusal with a null pointer, and destroying a port
 * frees the terminal for the next open; many tests end by opening again to prove it. Line settings
 * are checked both on a termios in memory and on an opened terminal. Found ports go through a
 * callback into a device list shared by the whole process, which the listing fixture clears before
 * each test.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "api/device_list.h"
#include "platform/posix/serial_termios.h"
#include "platform/serial_port.h"
#include "port_lock_holder.h"
#include "pty_device.h"
#include "transport/serial/serial_listing.h"

namespace tavim {
namespace {

using platform::SerialLineSettings;
using platform::SerialPort;

// The settings are rate, data bits, parity and stop bits. Parity runs from 0 for none through odd,
// even and mark to 4 for space; on Linux mark is PARODD with CMSPAR, space CMSPAR alone. Stop bits
// 1 and 2 both set CSTOPB, 0 leaves it clear.
struct LineCase {
    SerialLineSettings settings;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // of PARENB | PARODD | CMSPAR
    bool twoStopBits;
};

class SerialPortLine : public testing::TestWithParam<LineCase> {};

// A pseudo-terminal keeps the speed, the stop bits and the parity kind, but
// always runs 8 data bits without parity (it clears CSIZE and PARENB), so
// those two are checked on the termios the port is given.
TEST_P(SerialPortLine, TermiosHoldsTheSettings) {
    const LineCase& c = GetParam();
    termios t{};
    // Starts from flags of a terminal in line mode, with no parity or stop flag set, so any found
    // below were put there by applyLineSettings.
    t.c_lflag = ICANON | ECHO;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST;
    t.c_cflag = CRTSCTS;
    ASSERT_TRUE(platform::applyLineSettings(t, c.settings));
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
}

TEST_P(SerialPortLine, TerminalIsConfiguredAsAsked) {
    const LineCase& c = GetParam();
    test::PtyDevice pty;
    const auto port = SerialPort::open(pty.path(), c.settings);
    ASSERT_NE(port, nullptr);
    const termios t = pty.lineSettings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // PARENB is masked out on both sides because the terminal clears it. For the case with parity
    // 3, PARODD and CMSPAR remain to be compared.
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity & (PARODD | CMSPAR));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    // Raw: no echo, no line editing, no translation of CR/LF, no flow control.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialPortLine,
                         testing::Values(LineCase{{9600, 8, 0, 0}, B9600, CS8, 0, false},
                                         LineCase{{19200, 7, 2, 2}, B19200, CS7, PARENB, true},
                                         LineCase{{115200, 8, 1, 0}, B115200, CS8, PARENB | PARODD, false},
                                         LineCase{{4800, 6, 3, 0}, B4800, CS6, PARENB | PARODD | CMSPAR, false},
                                         LineCase{{2400, 5, 4, 1}, B2400, CS5, PARENB | CMSPAR, true}));

TEST(SerialPort, OpensAtARateWithoutAConstant) {
    test::PtyDevice pty;
    // Linux has no B constant for 250000, so there is no speed_t to compare with and the test asks
    // only that the open succeeds.
    EXPECT_NE(SerialPort::open(pty.path(), {250000, 8, 0, 0}), nullptr);
}

TEST(SerialPort, RefusesWhatIsNoPortOrNoSetting) {
    test::PtyDevice pty;
    EXPECT_EQ(SerialPort::open("/nonexistent/ttyX", {}), nullptr);
    const std::string file = testing::TempDir() + "tavim_not_a_port";
    // A plain file opens without trouble but is no terminal, so the refusal has to come from a
    // later step than the open itself.
    std::ofstream(file) << "x";
    EXPECT_EQ(SerialPort::open(file, {}), nullptr);
    std::remove(file.c_str());
    // Each of these four opens has one value out of range: 9 data bits, parity 5, stop bits 3,
    // rate 0.
    EXPECT_EQ(SerialPort::open(pty.path(), {9600, 9, 0, 0}), nullptr);
    EXPECT_EQ(SerialPort::open(pty.path(), {9600, 8, 5, 0}), nullptr);
    EXPECT_EQ(SerialPort::open(pty.path(), {9600, 8, 0, 3}), nullptr);
    EXPECT_EQ(SerialPort::open(pty.path(), {0, 8, 0, 0}), nullptr);
    // The refusals left the port free.
    EXPECT_NE(SerialPort::open(pty.path(), {}), nullptr);
}

TEST(SerialPort, HoldsThePortExclusivelyWhileOpen) {
    test::PtyDevice pty;
    // Asks through the descriptor the test already holds, since a new open could be refused by the
    // very flag in question. A failed ioctl gives -1, which matches neither expected value.
    auto exclusive = [&] {
        int flag = -1;
        return ::ioctl(pty.slaveFd(), TIOCGEXCL, &flag) == 0 ? flag : -1;
    };
    auto port = SerialPort::open(pty.path(), {});
    ASSERT_NE(port, nullptr);
    // Other (non-root) processes now get EBUSY when they open the port.
    EXPECT_EQ(exclusive(), 1);
    // The flag belongs to the terminal, not to a descriptor, and the test's own descriptor keeps
    // the terminal alive. Closing alone would leave it set, so the port has to clear it.
    port.reset();
    EXPECT_EQ(exclusive(), 0);
}

// The descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    // The iterator's own descriptor is counted too. It adds the same to each count, so comparing
    // two counts still works.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// TIOCEXCL alone lets root open the port a second time; the tests run as root.
TEST(SerialPort, SecondOpenIsRefusedWhileTheFirstHoldsThePort) {
    test::PtyDevice pty;
    auto first = SerialPort::open(pty.path(), {});
    ASSERT_NE(first, nullptr);
    const std::size_t before = openDescriptors();
    // Three tries make a leak plain: one descriptor left open per refusal would raise the count by
    // three.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SerialPort::open(pty.path(), {}), nullptr);
    // The refusals closed what they opened and left the holder's mark on.
    EXPECT_EQ(openDescriptors(), before);
    int flag = -1;
    ASSERT_EQ(::ioctl(pty.slaveFd(), TIOCGEXCL, &flag), 0);
    EXPECT_EQ(flag, 1);
    first.reset();
    EXPECT_NE(SerialPort::open(pty.path(), {}), nullptr);
}

TEST(SerialPort, PortLockedByAnotherProcessIsRefused) {
    test::PtyDevice pty;
    {
        // The holder lives only in this block. Its end releases the lock, and the open after it
        // must succeed.
        const test::PortLockHolder other(pty.path());
        ASSERT_TRUE(other.locked()) << other.result();
        EXPECT_EQ(SerialPort::open(pty.path(), {}), nullptr);
    }
    EXPECT_NE(SerialPort::open(pty.path(), {}), nullptr);
}

TEST(SerialPort, AnotherProcessCannotTakeAnOpenPort) {
    test::PtyDevice pty;
    const auto port = SerialPort::open(pty.path(), {});
    ASSERT_NE(port, nullptr);
    const test::PortLockHolder other(pty.path());
    // The holder is meant to fail here, so the test waits for its report and not for its lock.
    ASSERT_TRUE(other.reported());
    // Root gets through TIOCEXCL and is stopped by the lock; anyone else gets EBUSY at open.
    EXPECT_TRUE(other.result() == EWOULDBLOCK || other.result() == EBUSY) << other.result();
}

TEST(SerialPort, ReadReturnsBytesAndTimesOut) {
    test::PtyDevice pty;
    const auto port = SerialPort::open(pty.path(), {});
    ASSERT_NE(port, nullptr);
    uint8_t buffer[16];
    // Nothing has been sent yet, so the read must end by its own limit and say so, not return Data
    // with a count of 0.
    EXPECT_EQ(port->read(buffer, sizeof buffer, 10).status, SerialPort::ReadStatus::TimedOut);
    pty.send("AB\n");
    std::string got;
    // A read may return fewer bytes than were sent, so pieces are joined until all three are
    // there. The ASSERT on the status keeps a silent line from looping forever.
    while (got.size() < 3) {
        const auto r = port->read(buffer, sizeof buffer, 5000);
        ASSERT_EQ(r.status, SerialPort::ReadStatus::Data);
        got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(r.count));
    }
    EXPECT_EQ(got, "AB\n");
}

TEST(SerialPort, StopEndsABlockedReadAndEveryLaterOne) {
    test::PtyDevice pty;
    const auto port = SerialPort::open(pty.path(), {});
    ASSERT_NE(port, nullptr);
    auto reader = std::async(std::launch::async, [&] {
        uint8_t buffer[16];
        // This limit lies far beyond the 10 s the test allows, so only stop() can end the read in
        // time.
        return port->read(buffer, sizeof buffer, 60000).status;
    });
    // Whether the reader is already waiting or not, stop() ends its wait.
    port->stop();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), SerialPort::ReadStatus::Stopped);
    uint8_t buffer[16];
    // Being stopped is lasting: a new read with the same long limit returns at once, and so does
    // waitForStop.
    EXPECT_EQ(port->read(buffer, sizeof buffer, 60000).status, SerialPort::ReadStatus::Stopped);
    EXPECT_TRUE(port->waitForStop(60000));
}

TEST(SerialPort, WriteStopsAtItsTimeLimitWhenNothingIsTaken) {
    test::PtyDevice pty;  // the test never reads: the terminal's buffers fill
    const auto port = SerialPort::open(pty.path(), {});
    ASSERT_NE(port, nullptr);
    const std::vector<uint8_t> big(1 << 20, 'A');
    // The result is the number of bytes taken before the limit: more than 0, as the terminal
    // buffers some, but less than the full 1048576.
    const int written = port->write(big.data(), static_cast<int>(big.size()), 100);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(big.size()));
}

// A tty class tree as sysfs shows it: real ports have a "device" link;
// serial-core ports also say their UART type, 0 when there is none.
class SerialListing : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs at the same time, and tests within one run,
        // out of each other's tree.
        root_ = std::filesystem::path(testing::TempDir()) /
                ("tavim_tty_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        // The list is shared by the process, so entries of an earlier test would spoil the counts
        // here.
        clearDeviceList();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void add(const std::string& name, bool device, int uartType = -1) {
        const auto dir = root_ / name;
        std::filesystem::create_directories(dir);
        // Every entry gets a dev file, ports and virtual terminals alike, so its presence cannot
        // be what marks a port.
        std::ofstream(dir / "dev") << "4:64\n";
        if (device) std::filesystem::create_directory_symlink("../../devices/somewhere", dir / "device");
        if (uartType >= 0) std::ofstream(dir / "type") << uartType << "\n";
    }

    std::filesystem::path root_;
};

TEST_F(SerialListing, ListsRealPortsOnly) {
    add("ttyS0", true, 0);    // placeholder without a UART
    add("ttyS1", true, 4);    // a 16550A
    add("ttyS10", true, 4);
    add("ttyS2", true, 4);
    add("ttyUSB0", true);
    add("ttyACM0", true);
    add("tty0", false);       // virtual terminal
    add("console", false);
    add("ptmx", false);

    std::vector<std::string> paths;
    for (const platform::SerialPortInfo& port : platform::listSerialPorts(root_.string())) {
        EXPECT_EQ(port.port, port.path);
        paths.push_back(port.path);
    }
    // Numbers in names sort by value, so ttyS2 comes before ttyS10, where plain text order would
    // reverse them. ttyS0 is missing for its type 0; tty0, console and ptmx for having no device
    // link.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0"}));

    // The return value is the number of ports passed to the callback, which here adds each to the
    // shared list.
    EXPECT_EQ(enumerateSerialPortsIn(root_.string(), &addDeviceListEntry), 5);
    const auto entries = deviceListSnapshot();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_STREQ(entries[0].reserved, "");
    EXPECT_STREQ(entries[0].address, "Serial://PORT=/dev/ttyACM0");
    EXPECT_STREQ(entries[0].serialNumber, "/dev/ttyACM0");
    EXPECT_STREQ(entries[0].productId, "/dev/ttyACM0");
    EXPECT_STREQ(entries[4].address, "Serial://PORT=/dev/ttyUSB0");
}

TEST_F(SerialListing, NoPortsOrNoTreeListsNothing) {
    add("tty0", false);
    add("ttyS0", true, 0);
    EXPECT_EQ(enumerateSerialPortsIn(root_.string(), &addDeviceListEntry), 0);
    // A root that does not exist counts as an empty one: the result is 0, not an error value.
    EXPECT_EQ(enumerateSerialPortsIn((root_ / "missing").string(), &addDeviceListEntry), 0);
    EXPECT_TRUE(deviceListSnapshot().empty());
}

}  // namespace
}  // namespace tavim

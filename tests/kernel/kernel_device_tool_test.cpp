// The device-side program (tavim-hid-device) driven as another test driver
// drives it: line commands in, one answer per line out, against the
// library on the host side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tavim/devices.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "transport/usb/usb_reports.h"

namespace tavim::kernel {
namespace {

using Bytes = std::vector<uint8_t>;

// The program on two pipes; every answer is awaited with a time limit.
class DeviceTool {
public:
    // Starts the program with its standard input and output on two pipes. If a pipe cannot be
    // made, the members stay at -1 and ask() returns "" because its write fails.
    DeviceTool() {
        int in[2], out[2];
        // Close-on-exec drops the child's copies of all four pipe ends, while the dup2 copies on 0
        // and 1 survive. Otherwise the child would hold the write end of its own input and never
        // see it end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string program = programFolder() + "/tavim-hid-device";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // The write end has to be closed before waitpid: the program runs until its input ends, so
    // waiting first would hang.
    ~DeviceTool() {
        if (to_ >= 0) ::close(to_);  // end of input ends the program
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptors and wait for the same child a second time.
    DeviceTool(const DeviceTool&) = delete;
    DeviceTool& operator=(const DeviceTool&) = delete;

    // Sends one command and returns its answer ("" when none came within 10 s).
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        std::string answer;
        char c;
        // Reads one byte at a time so that nothing after the newline is taken from the pipe. The
        // 10 s limit starts anew for each byte.
        for (;;) {
            pollfd fd{from_, POLLIN, 0};
            if (::poll(&fd, 1, 10000) <= 0 || ::read(from_, &c, 1) != 1) return "";
            if (c == '\n') return answer;
            answer += c;
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

TEST(KernelDeviceTool, DrivesAUhidDeviceByLineCommands) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    DeviceTool tool;
    const std::string serial = uniqueSerial("T");
    const std::string made = tool.ask("uhid t1 " + serial);
    ASSERT_EQ(made.rfind("ok t1 /dev/hidraw", 0), 0u) << made;
    // Skips the six characters of "ok t1 ", so "ok t1 /dev/hidraw3" leaves "/dev/hidraw3".
    const std::string node = made.substr(6);

    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(("USB://" + serial).c_str(), nullptr, nullptr, &handle), 0) << tavim_last_error();
    EXPECT_EQ(tavim_address(handle), "USB://" + node);
    EXPECT_EQ(tool.ask("input t1 02ABCD"), "ok") << "a short report is refused by the kernel, not by the tool";
    EXPECT_EQ(tool.ask("input t1 02" + std::string(128, 'E')), "ok");
    uint8_t buffer[128];
    int length = 0;
    ASSERT_EQ(tavim_receive(handle, 5000, buffer, sizeof buffer, &length), 0);
    // The first receive already returns the full report, 128 digits making 64 bytes of 0xEE, so
    // the short one before it was not delivered.
    EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(64, 0xEE));

    const uint8_t payload[] = {0x12, 0x34};
    EXPECT_EQ(tavim_send(handle, payload, 2), 0);
    // One feature report of 65 bytes: ID 05, the two payload bytes, and 124 zero digits for the
    // remaining 62.
    EXPECT_EQ(tool.ask("sets t1"), "sets t1 1 051234" + std::string(124, '0'));
    EXPECT_EQ(tool.ask("answer-sets t1 5"), "ok");
    EXPECT_EQ(tavim_send(handle, payload, 2), TAVIM_E_SEND);

    EXPECT_EQ(tool.ask("pull t1"), "ok t1");
    EXPECT_EQ(tavim_receive(handle, 5000, buffer, sizeof buffer, &length), TAVIM_E_CLOSED);
    EXPECT_EQ(tavim_close(handle), 0);
    EXPECT_EQ(tool.ask("input nobody 02"), "error no device nobody");
    // The name t1 outlives the pull, so it can still be removed here.
    EXPECT_EQ(tool.ask("remove t1"), "ok");
}

}  // namespace
}  // namespace tavim::kernel

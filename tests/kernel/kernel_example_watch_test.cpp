// The device watch of examples/watch_and_open.c as a user runs it, against a
// real device: a uhid device plugged while the program watches is opened,
// gets the program's request as its feature report, answers with an input
// report that the program prints, and is closed when it is pulled; Ctrl-C
// then ends the program cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>

#include "child_process.h"
#include "kernel_support.h"
#include "transport/usb/usb_reports.h"
#include "uhid_device.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

TEST(KernelExampleWatch, OpensWhatArrivesPrintsItsAnswerAndClosesItWhenPulled) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    test::ChildProcess program(programFolder() + "/example_watch_and_open", {"usb"});
    const auto line = [&](const std::string& text) {
        return program.waitForLine([&](const std::string& l) { return l == text; }, kWait);
    };
    const auto printed = [&] {
        std::string all;
        for (const std::string& l : program.lines()) all += l + "\n";
        return "the program printed:\n" + all;
    };
    ASSERT_FALSE(line("watching usb until Ctrl-C").empty());

    UhidDevice device({.uniq = uniqueSerial("X")});
    ASSERT_TRUE(device.ok()) << device.error();
    const std::string address = "USB://" + device.node();
    ASSERT_FALSE(line("opened " + address).empty()) << printed();

    // The request goes out as feature report 5; the answer comes back as input report 1.
    ASSERT_TRUE(device.waitForFeatureSets(1, kWait));
    const Bytes request = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x02};
    const Bytes sent = device.featureSets()[0];
    ASSERT_GE(sent.size(), request.size() + 1);
    EXPECT_EQ(sent[0], 0x05);
    EXPECT_EQ(Bytes(sent.begin() + 1, sent.begin() + 1 + static_cast<long>(request.size())), request);
    ASSERT_TRUE(device.sendInput(test::padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x02, 0xC3,
                                               0x01, 0x00, 0xC4, 0x02, 0xAB, 0xCD})));
    EXPECT_FALSE(line(address + ": type 2, C1 1, C2 2, payload ABCD").empty()) << printed();

    device.destroy();
    EXPECT_FALSE(line("left " + address).empty()) << printed();
    EXPECT_FALSE(line("closed " + address).empty()) << printed();

    program.signal(SIGINT);
    const test::RunResult result = program.wait(kWait);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("stopped; closed 0 device(s) still attached"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace tavim::kernel

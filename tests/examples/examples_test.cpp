// The programs of examples/ run as a user runs them, against tavim-sim over
// loopback TCP and its pseudo-terminal: each must exit with its documented
// code and print what it says it prints.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;

// tavim-sim beside the test, with its two addresses once it is ready.
class Sim {
public:
    explicit Sim(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--duration", "60"});
        process_ = std::make_unique<ChildProcess>(TAVIM_SIM_PATH, args);
        ready_ = !process_->waitForLine([](const std::string& l) { return l == "ready"; }, 10s).empty();
        for (const std::string& line : process_->lines()) {
            if (line.rfind("tcp ", 0) == 0) tcp_ = line.substr(4);
            if (line.rfind("serial ", 0) == 0) serial_ = line.substr(7);
        }
    }
    bool ready() const { return ready_ && !tcp_.empty(); }
    const std::string& tcp() const { return tcp_; }
    const std::string& serial() const { return serial_; }

private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
    std::string tcp_, serial_;
};

// The lines of text that match pattern as a whole.
int countLines(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    int n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (std::regex_match(text.substr(start, end - start), re)) ++n;
        start = end + 1;
    }
    return n;
}

std::string describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)");
}

TEST(Examples, TheFlatInterfaceHostGetsItsResponse) {
    Sim sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const RunResult r = runProgram(EXAMPLE_HOST, {sim.tcp()}, 20s);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(countLines(r.out, "response: C1 1, C2 16, payload 0102030405060708090A"), 1) << describe(r);
}

// TCP/IP and serial at once, two links to the same port among them: every
// device's response comes back to its own callbacks, with its own payload.
TEST(Examples, SeveralDevicesEachGetTheirOwnResponse) {
    Sim sim;
    ASSERT_TRUE(sim.ready() && !sim.serial().empty());
    const RunResult r = runProgram(EXAMPLE_SEVERAL_DEVICES, {sim.tcp(), sim.serial(), sim.tcp()}, 20s);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(countLines(r.out, escaped(sim.tcp()) + ": response C1 1, C2 16, payload 01AA"), 1) << describe(r);
    EXPECT_EQ(countLines(r.out, escaped(sim.serial()) + ": response C1 1, C2 16, payload 02AA"), 1) << describe(r);
    EXPECT_EQ(countLines(r.out, escaped(sim.tcp()) + ": response C1 1, C2 16, payload 03AA"), 1) << describe(r);
    EXPECT_EQ(countLines(r.out, "3 of 3 devices answered"), 1) << describe(r);
}

TEST(Examples, SeveralDevicesNamesTheAddressThatDoesNotOpen) {
    Sim sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const RunResult r = runProgram(EXAMPLE_SEVERAL_DEVICES, {sim.tcp(), "Serial://PORT=/dev/tavim-no-such-port"}, 20s);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("/dev/tavim-no-such-port"), std::string::npos) << describe(r);
}

// Queue mode: the response and the notifications, in the order they came;
// each of the program's exits, as its time limit and the link decide.
TEST(Examples, QueueReceiveTakesDeliveriesInOrderWithinItsTimeLimit) {
    struct Case {
        const char* what;
        std::vector<std::string> simArgs;
        bool serial;
        std::string count;
        int exitCode;
        int responses;
        int notifications;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"notifications over TCP/IP", {"--notify-ms", "300"}, false, "3", 0, 1, 2, ""},
        {"notifications over serial", {"--notify-ms", "300"}, true, "3", 0, 1, 2, ""},
        {"nothing more comes", {}, false, "2", 2, 1, 0, "nothing came within 2000 ms"},
        {"the link drops", {"--drop-after", "1"}, false, "2", 3, 1, 0, "link lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(c.simArgs);
        ASSERT_TRUE(sim.ready() && !sim.serial().empty());
        const RunResult r = runProgram(EXAMPLE_QUEUE_RECEIVE, {c.serial ? sim.serial() : sim.tcp(), c.count}, 20s);
        EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
        EXPECT_EQ(countLines(r.out, "response C1 1, C2 16, payload AABB"), c.responses) << describe(r);
        EXPECT_EQ(countLines(r.out, "notification C1 1, C2 1, payload [0-9A-F]{8}"), c.notifications) << describe(r);
        if (c.notifications == 2) {
            EXPECT_LT(r.out.find("payload 00000001"), r.out.find("payload 00000002")) << describe(r);
        }
        EXPECT_NE(r.err.find(c.error), std::string::npos) << describe(r);
    }
}

// The watch starts, reports what is attached (whatever the machine has),
// stops on time and closes what it opened.
TEST(Examples, WatchAndOpenStartsAndStopsCleanly) {
    for (const char* type : {"serial", "usb"}) {
        SCOPED_TRACE(type);
        const RunResult r = runProgram(EXAMPLE_WATCH_AND_OPEN, {type, "1"}, 20s);
        EXPECT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(countLines(r.out, std::string("watching ") + type + " for 1 s"), 1) << describe(r);
        EXPECT_EQ(countLines(r.out, "stopped; closed [0-9]+ device\\(s\\) still attached"), 1) << describe(r);
    }
    const RunResult bad = runProgram(EXAMPLE_WATCH_AND_OPEN, {"tcp"}, 20s);
    EXPECT_EQ(bad.exitCode, 1) << describe(bad);
}

}  // namespace
}  // namespace tavim::test

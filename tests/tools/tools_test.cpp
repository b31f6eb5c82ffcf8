// tavimctl against tavim-sim, both run as processes of this build, through
// loopback TCP and a pseudo-terminal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tavim/devices.h>

#include "child_process.h"
#include "json_value.h"
#include "support/loopback_peer.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;

// The paths come from macros and are spawned as they stand, with no PATH search, so an installed
// copy of either program is not picked up by mistake.
const std::string kTool = TAVIMCTL_PATH;
const std::string kSim = TAVIM_SIM_PATH;
// Tag, length and value in turn: C0 01 01 is message type 1, C1 01 01 and C2 01 10 are the headers
// 1 and 16, C4 02 AABB is a payload of two bytes.
const std::string kRequest = "C00101C10101C20110C402AABB";
// The simulator's reply to kRequest: type 2, the same C1, C2 and payload, and C3 01 00 put in
// before the payload. It has five elements where the request has four.
const std::string kResponse = "C00102C10101C20110C30100C402AABB";

// A tool that hangs is killed after 30 seconds and comes back with timedOut set and exit code -1,
// so the test's exit code check fails instead of the suite standing still.
RunResult tool(const std::vector<std::string>& args) { return runProgram(kTool, args, 30s); }

// A running simulator; its addresses come from its start lines. It runs for a
// minute at most, so it cannot outlive a test that fails halfway.
class Simulator {
public:
    // Blocks until the simulator prints its ready line, ten seconds at most. The addresses are
    // taken from the lines read up to then, so the simulator has to print them before ready.
    // Without a ready line they may be empty, which is why tests assert ready() before they use
    // one.
    explicit Simulator(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--duration", "60"});
        process_ = std::make_unique<ChildProcess>(kSim, args);
        const auto starts = [](const std::string& prefix) {
            return [prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; };
        };
        ready_ = !process_->waitForLine(starts("ready"), 10s).empty();
        for (const std::string& line : process_->lines()) {
            if (line.rfind("tcp ", 0) == 0) tcp_ = line.substr(4);
            if (line.rfind("serial ", 0) == 0) serial_ = line.substr(7);
        }
    }
    bool ready() const { return ready_; }
    const std::string& tcp() const { return tcp_; }
    const std::string& serial() const { return serial_; }
    // Waits for a line of the simulator's log that contains text.
    bool logged(const std::string& text) {
        // The search begins at the simulator's first line, so text logged before this call is
        // found as well. The ten seconds are for a line still to come; an empty result means it
        // did not.
        return !process_->waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, 10s)
                    .empty();
    }

private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
    std::string tcp_, serial_;
};

// A line that is not JSON fails the test without ending it. The parsed lines are still returned,
// so later checks run on what could be read.
std::vector<JsonValue> jsonLines(const RunResult& r) {
    bool all = false;
    std::vector<JsonValue> lines = parseJsonLines(r.out, all);
    EXPECT_TRUE(all) << "not every line is JSON:\n" << r.out;
    return lines;
}

// Keeps the printed order. A line without an "event" field reads as an empty name and so matches
// none of the names asked for here.
std::vector<JsonValue> eventsNamed(const std::vector<JsonValue>& lines, const std::string& name) {
    std::vector<JsonValue> found;
    for (const JsonValue& v : lines)
        if (v.str("event") == name) found.push_back(v);
    return found;
}

// The states in the order they were reported. Comparing the result with kOpenClose checks order
// and count at once, as a repeated or missing state makes the vectors differ.
std::vector<std::string> states(const std::vector<JsonValue>& lines) {
    std::vector<std::string> names;
    for (const JsonValue& v : eventsNamed(lines, "state")) names.push_back(v.str("state"));
    return names;
}

// A loopback port with nothing listening: bound, then released.
int closedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 in the zeroed address, which makes bind choose a free one; getsockname then
    // reads back which. listen is not called, so the socket accepts nothing even before it is
    // closed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// The states of a link that the host opens and closes itself. When the device drops the link,
// disconnected follows connected directly.
const std::vector<std::string> kOpenClose = {"connecting", "connected", "disconnecting", "disconnected"};

// ---- send ----

TEST(ToolsSend, RequestOverTcpPrintsTheDecodedResponse) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const RunResult r = tool({"send", sim.tcp(), "--c1", "1", "--c2", "0x10", "--payload", "AABB"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The tool builds the message from the options: 1, 0x10 and AABB must give exactly the bytes
    // of kRequest. The response line repeats C2 as it was typed, while C3=0 comes from the element
    // the simulator adds.
    EXPECT_NE(r.out.find("sent " + kRequest + " via tavim_send_message"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("response C1=1 C2=0x10 C3=0 tag=C4 payload=AABB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TAVIM response (type 2)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  C4 [2] AABB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("state disconnected"), std::string::npos) << r.out;
}

TEST(ToolsSend, JsonLinesParseBackInOrder) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const RunResult r = tool({"send", sim.tcp(), "--hex", kRequest, "--expect", "response", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<JsonValue> lines = jsonLines(r);
    EXPECT_EQ(states(lines), kOpenClose);
    const auto sent = eventsNamed(lines, "sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].str("hex"), kRequest);
    // The via field shows which library call was made: --hex uses tavim_send_hex, --payload uses
    // tavim_send_message and --bytes uses tavim_send.
    EXPECT_EQ(sent[0].str("via"), "tavim_send_hex");
    EXPECT_EQ(sent[0].num("result"), 0);
    const auto data = eventsNamed(lines, "data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].str("hex"), kResponse);
    const auto answer = eventsNamed(lines, "answer");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].str("kind"), "message");
    EXPECT_EQ(answer[0].num("messageType"), 2);
    EXPECT_EQ(answer[0].num("headerC2"), 16);
    EXPECT_EQ(answer[0].str("payload"), "AABB");
    EXPECT_EQ(answer[0]["elements"].items.size(), 5u);
    for (const JsonValue& v : lines) EXPECT_TRUE(v.has("time")) << v.str("event");
}

TEST(ToolsSend, AnswerLargerThanTheFirstReceiveBufferComesWhole) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    std::string payload;
    // Two hex digits a round make 6000 bytes. The first digit follows i and the second i / 16, so
    // round 1 gives "10" and round 17 gives "11". Neighbouring bytes differ, which lets a lost or
    // shifted piece show in the comparison.
    for (int i = 0; i < 6000; ++i) payload += "0123456789ABCDEF"[i % 16], payload += "0123456789ABCDEF"[(i / 16) % 16];
    const RunResult r = tool({"send", sim.tcp(), "--payload", payload, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<JsonValue> lines = jsonLines(r);
    ASSERT_EQ(eventsNamed(lines, "data").size(), 1u);
    const auto answer = eventsNamed(lines, "answer");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].str("payload"), payload);
}

TEST(ToolsSend, BlockSeriesIsJoinedAndAnsweredOnce) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    std::string payload;
    for (int i = 0; i < 300; ++i) payload += "0123456789ABCDEF"[i % 16], payload += "0123456789ABCDEF"[(i * 7) % 16];
    const RunResult r =
        tool({"send", sim.tcp(), "--c1", "3", "--c2", "4", "--payload", payload, "--blocks", "64", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The 313 bytes are three elements of 3 bytes (C0, C1, C2), 4 bytes for C4 with its long-form
    // length 82 01 2C, and the 300 of the payload. Four slices of 64 cover 256 bytes and the fifth
    // carries the last 57.
    const std::vector<JsonValue> lines = jsonLines(r);
    // 300 payload bytes make a 313-byte message: a head block and 5 slices.
    EXPECT_EQ(eventsNamed(lines, "sent").size(), 6u);
    const auto responses = eventsNamed(lines, "response");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].num("headerC1"), 3);
    EXPECT_EQ(responses[0].str("payload"), payload);
}

struct SerialCase {
    const char* name;
    std::vector<std::string> simArgs;
};

// gtest finds PrintTo by the argument's type and uses it to show the parameter; without it the
// struct would be listed as raw bytes. The other PrintTo functions below do the same.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class ToolsSerial : public ::testing::TestWithParam<SerialCase> {};

// The framing options go to the simulator alone. The tool learns them from the address the
// simulator prints, so the plain and the framed case run the same commands.
TEST_P(ToolsSerial, RequestAndRawBytesOverAPseudoTerminal) {
    std::vector<std::string> args = {"--no-tcp"};
    args.insert(args.end(), GetParam().simArgs.begin(), GetParam().simArgs.end());
    Simulator sim(args);
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.serial().rfind("Serial://PORT=/dev/", 0), 0u) << sim.serial();

    RunResult r = tool({"send", sim.serial(), "--hex", kRequest, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto lines = jsonLines(r);
    ASSERT_EQ(eventsNamed(lines, "answer").size(), 1u);
    EXPECT_EQ(eventsNamed(lines, "answer")[0].str("bytes"), kResponse);
    EXPECT_EQ(states(lines), kOpenClose);

    // Bytes that are no message come back as they went (the device echoes them).
    r = tool({"send", sim.serial(), "--bytes", "01 ab:ff", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    lines = jsonLines(r);
    ASSERT_EQ(eventsNamed(lines, "data").size(), 1u);
    // The typed "01 ab:ff" mixes blanks, a colon and lower-case digits; the output form is upper
    // case without separators.
    EXPECT_EQ(eventsNamed(lines, "data")[0].str("hex"), "01ABFF");
    EXPECT_EQ(eventsNamed(lines, "sent")[0].str("via"), "tavim_send");
}

// The lambda makes the case's name the last part of the test name. gtest accepts letters, digits
// and underscores there, and the names within one instantiation must differ.
INSTANTIATE_TEST_SUITE_P(Framing, ToolsSerial,
                         ::testing::Values(SerialCase{"plain", {}},
                                           SerialCase{"framed", {"--start-byte", "02", "--end-byte", "03", "--crc"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsSend, LinkDroppedByTheDeviceIsReported) {
    Simulator sim({"--no-serial", "--drop-after", "1"});
    ASSERT_TRUE(sim.ready());
    // The first request is answered, then the device drops the link.
    const RunResult r = tool({"send", sim.tcp(), "--hex", kRequest, "--hex", kRequest, "--timeout", "5000"});
    // The link goes down while the second answer is awaited, so the run ends with code 8 although
    // one answer arrived. The time-out of 5000 ms is long enough that code 6 should not come
    // first. The last check makes sure the first answer is still printed.
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_NE(r.err.find("link lost"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("response C1=1 C2=16"), std::string::npos) << r.out;
}

// ---- failures with their exit codes ----

struct FailureCase {
    const char* name;
    // An argument that begins with CLOSED stands for the address of a closed loopback port. The
    // test body fills it in, since the port is chosen when the test runs.
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ToolsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ToolsFailure, ClearMessageAndItsExitCode) {
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a.rfind("CLOSED", 0) == 0) a = "IP://127.0.0.1:" + std::to_string(closedPort()) + a.substr(6);
    const RunResult r = tool(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;

    // The same failure as a JSON error line with the exit code, bad command
    // lines too.
    args.push_back("--json");
    // --json stands last on the line, so it has to take effect even when an earlier argument is at
    // fault, such as an unknown command or option.
    const RunResult j = tool(args);
    EXPECT_EQ(j.exitCode, GetParam().exitCode);
    const auto errors = eventsNamed(jsonLines(j), "error");
    ASSERT_EQ(errors.size(), 1u) << j.out;
    EXPECT_EQ(errors[0].num("exitCode"), GetParam().exitCode);
    EXPECT_NE(errors[0].str("message").find(GetParam().message), std::string::npos) << j.out;
}

// The codes sort failures by class: 2 for the command line, 3 for malformed hex, 4 for an address
// that cannot be read, 5 for one that reads well but does not open. OddHex and NotHex name an
// address too and still expect 3, so the hex has to be judged before the open.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsFailure,
    ::testing::Values(
        FailureCase{"NothingListening", {"send", "CLOSED", "--hex", kRequest}, 5, "cannot open"},
        FailureCase{"WatchNothingListening", {"watch", "CLOSED", "--duration", "1"}, 5, "cannot open"},
        FailureCase{"MissingSerialPort", {"send", "Serial://PORT=/dev/tavim-no-such-port", "--hex", "00"}, 5,
                    "cannot open"},
        FailureCase{"BadTcpForm", {"send", "IP://127.0.0.1:80x", "--hex", "00"}, 4, "bad address"},
        FailureCase{"PortOutOfRange", {"send", "IP://127.0.0.1:70000", "--hex", "00"}, 4, "bad address"},
        FailureCase{"SerialWithoutPort", {"watch", "Serial://BAUDRATE=9600"}, 4, "bad address"},
        FailureCase{"NoTransportAccepts", {"send", "NOSUCH://device", "--hex", "00"}, 4, "bad address"},
        // Handles read addresses strictly: a mistyped key or a number with a
        // tail is a bad address, not a port opened at 9600.
        FailureCase{"SerialUnknownKey", {"watch", "Serial://PORT=/dev/tavim-no-such-port,BAUDRTE=115200"}, 4,
                    "bad address Serial://PORT=/dev/tavim-no-such-port,BAUDRTE=115200: unknown key BAUDRTE (value "
                    "\"115200\")"},
        FailureCase{"SerialNumberWithATail", {"send", "Serial://PORT=/dev/tavim-no-such-port,BAUDRATE=115200x", "--hex",
                                              "00"},
                    4, "BAUDRATE value \"115200x\" is not a decimal number"},
        FailureCase{"TcpPartNotRead", {"send", "CLOSED/unused", "--hex", "00"}, 4, "\"/unused\" after the port is not read"},
        FailureCase{"OddHex", {"send", "IP://127.0.0.1:1", "--hex", "ABC"}, 3, "malformed hex"},
        FailureCase{"NotHex", {"send", "IP://127.0.0.1:1", "--bytes", "0x12"}, 3, "malformed hex"},
        FailureCase{"DecodeNotHex", {"decode", "C0 01 0G"}, 3, "malformed hex"},
        FailureCase{"DecodeNothing", {"decode", ""}, 3, "malformed hex"},
        FailureCase{"UnknownCommand", {"frobnicate"}, 2, "unknown command"},
        FailureCase{"ListWhat", {"list", "floppy"}, 2, "unknown kind"},
        FailureCase{"SendNothing", {"send", "IP://127.0.0.1:1"}, 2, "nothing to send"},
        FailureCase{"BadOption", {"watch", "IP://127.0.0.1:1", "--colour"}, 2, "unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown option is named as such wherever it stands, also last on the
// line after options that take no value, in every command.
INSTANTIATE_TEST_SUITE_P(
    UnknownOption, ToolsFailure,
    ::testing::Values(
        FailureCase{"SendLast", {"send", "IP://127.0.0.1:1", "--hex", "00", "--quiet", "--bogus"}, 2,
                    "unknown option --bogus"},
        FailureCase{"SendFirst", {"send", "--bogus", "IP://127.0.0.1:1", "--hex", "00"}, 2, "unknown option --bogus"},
        FailureCase{"SendBeforeValue", {"send", "IP://127.0.0.1:1", "--bogus", "00", "--hex", "00"}, 2,
                    "unknown option --bogus"},
        FailureCase{"WatchLast", {"watch", "IP://127.0.0.1:1", "--bogus"}, 2, "unknown option --bogus"},
        FailureCase{"List", {"list", "usb", "--bogus"}, 2, "unknown option --bogus"},
        FailureCase{"Decode", {"decode", "C000", "--bogus"}, 2, "unknown option --bogus"},
        FailureCase{"WatchDevices", {"watch-devices", "usb", "--bogus"}, 2, "unknown option --bogus"},
        FailureCase{"Version", {"version", "--bogus"}, 2, "unknown option --bogus"},
        FailureCase{"BeforeCommand", {"--bogus"}, 2, "unknown option --bogus"}),
    [](const auto& info) { return std::string(info.param.name); });

// An open that fails prints the library's own reason (what tavim_last_error
// says for the same address) and exits with the code of its class.
struct OpenFailureCase {
    const char* name;
    std::string address;  // CLOSED: a loopback port with nothing listening
    int exitCode;
    // The words the tool puts before the library's reason: "cannot open" goes with code 5, "bad
    // address" with code 4.
    const char* prefix;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class ToolsOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(ToolsOpenFailure, PrintsTheLibrarysReasonWithTheExitCodeOfItsClass) {
    // The address is made once for the library call and both tool runs. The reasons are compared
    // word for word, and a second closedPort call could give another port.
    const std::string address =
        GetParam().address == "CLOSED" ? "IP://127.0.0.1:" + std::to_string(closedPort()) : GetParam().address;
    tavim_device* device = nullptr;
    ASSERT_NE(tavim_open(address.c_str(), nullptr, nullptr, &device), TAVIM_OK) << address;
    const std::string reason = tavim_last_error();
    EXPECT_NE(reason.find(address), std::string::npos) << reason;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"send", address, "--hex", kRequest},
                                                 std::vector<std::string>{"watch", address, "--duration", "1"}}) {
        const RunResult r = tool(args);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, GetParam().exitCode) << args[0] << "\n" << r.out << r.err;
        // The library's reason begins with the address; the line names it once.
        ASSERT_EQ(reason.rfind(address + ": ", 0), 0u) << reason;
        const std::string expected = std::string("tavimctl: ") + GetParam().prefix + " " + reason;
        EXPECT_NE(r.err.find(expected), std::string::npos) << args[0] << ": " << r.err;
        // Searches again from one character past the first hit, so finding nothing means the
        // address is printed once. Had the first search failed, npos + 1 would be 0 and this check
        // would pass; the check above is what ensures the address is there.
        EXPECT_EQ(r.err.find(address, r.err.find(address) + 1), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out.find("state connected"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsOpenFailure,
    ::testing::Values(OpenFailureCase{"MissingSerialPort", "Serial://PORT=/dev/tavim-no-such-port", 5, "cannot open"},
                      OpenFailureCase{"ClosedTcpPort", "CLOSED", 5, "cannot open"},
                      OpenFailureCase{"UnknownScheme", "NOSUCH://device", 4, "bad address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsSend, NoAnswerEndsWithTimeOut) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    // On TCP only TAVIM messages are framed: bytes without C0 get no answer.
    const RunResult r = tool({"send", sim.tcp(), "--hex", "0102", "--timeout", "300", "--json"});
    // Code 6 tells a silent device apart from a lost link, which is code 8.
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    const auto lines = jsonLines(r);
    EXPECT_EQ(states(lines), kOpenClose);  // closed properly after the time-out
    ASSERT_EQ(eventsNamed(lines, "error").size(), 1u);
    EXPECT_EQ(eventsNamed(lines, "error")[0].num("exitCode"), 6);
}

// ---- watch ----

TEST(ToolsWatch, PrintsNotificationsUntilItsDuration) {
    Simulator sim({"--no-serial", "--notify-ms", "200"});
    ASSERT_TRUE(sim.ready());
    const RunResult r = tool({"watch", sim.tcp(), "--duration", "1.5", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto lines = jsonLines(r);
    EXPECT_EQ(states(lines), kOpenClose);
    const auto notes = eventsNamed(lines, "notification");
    // About seven notifications fit into 1.5 s at one per 200 ms; asking for three leaves room for
    // a slow start.
    ASSERT_GE(notes.size(), 3u) << r.out;
    EXPECT_EQ(notes[0].str("payload"), "00000001") << r.out;
    // Each notification came with its data line; sequence numbers increase.
    EXPECT_GE(eventsNamed(lines, "data").size(), notes.size());
    // The payload is the sequence number as eight hex digits. Upper-case hex of equal length sorts
    // as the numbers do: "00000009" comes before "0000000A" because '9' is below 'A' in ASCII.
    for (std::size_t i = 1; i < notes.size(); ++i) EXPECT_GT(notes[i].str("payload"), notes[i - 1].str("payload"));
    EXPECT_EQ(notes[0].num("messageType"), 3);
}

// --stats closes with the device's counters; --capture records the same
// traffic into a private pcapng file, ours by its section header.
TEST(ToolsWatch, StatsAndCaptureOfWhatItSaw) {
    Simulator sim({"--no-serial", "--notify-ms", "100"});
    ASSERT_TRUE(sim.ready());
    char folder[] = "/tmp/tavimctl-capture-XXXXXX";
    // mkdtemp writes the final name over the X characters, so folder has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/watch.pcapng";
    const RunResult r = tool({"watch", sim.tcp(), "--duration", "1", "--stats", "--capture", file, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto lines = jsonLines(r);
    const auto stats = eventsNamed(lines, "stats");
    ASSERT_EQ(stats.size(), 1u) << r.out;
    const auto data = eventsNamed(lines, "data");
    // The counters are read just before the watch closes the device: a
    // notification that arrives then may be counted yet still wait in the
    // device's queue at the close (which drops it), or come after the reading
    // and still be printed.
    EXPECT_NEAR(stats[0].num("messages_in"), static_cast<int64_t>(data.size()), 1);
    // At one notification per 100 ms about ten fit into the second watched, so three is a loose
    // lower bound. Nothing was sent, hence 0 messages out.
    EXPECT_GE(stats[0].num("messages_in"), 3);
    EXPECT_EQ(stats[0].num("messages_out"), 0);
    EXPECT_EQ(stats[0].num("dropped_bytes"), 0);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A pcapng file opens with the block type 0x0A0D0D0A, which reads the same in both byte
    // orders, so the check does not depend on the machine.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
    EXPECT_NE(bytes.find("TAVIM capture"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file that is not a capture is not written over: the tool says why.
    const std::string notes = std::string(folder) + "/notes.txt";
    std::ofstream(notes) << "notes";
    const RunResult refused = tool({"watch", sim.tcp(), "--duration", "1", "--capture", notes});
    // Code 1, not the usage code 2: the command line is well formed, and it is the existing file
    // that stops the run.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("--capture: " + notes + ": exists and is not a capture"), std::string::npos)
        << refused.err;
    std::filesystem::remove_all(folder);
}

// The README's form: any host captures with TAVIM_CAPTURE in its
// environment; one packet per message each way, after the section header and
// the device's interface.
TEST(ToolsSend, TavimCaptureInTheEnvironmentRecordsTheHost) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    char folder[] = "/tmp/tavimctl-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/talk.pcapng";
    // env sets the variable for the tool and then runs it. The simulator was started earlier
    // without it, so the file holds the host's side alone.
    const RunResult r = runProgram("/usr/bin/env", {"TAVIM_CAPTURE=" + file, kTool, "send", sim.tcp(), "--c1", "1",
                                                    "--c2", "0x10", "--payload", "48656C6C6F", "--quiet"},
                                   30s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint32_t> types;
    // Walks the file block by block. A pcapng block starts with its type and total length, 4 bytes
    // each, and ends with the length again, so 12 bytes is the smallest block and the length leads
    // to the next one.
    for (std::size_t at = 0; at + 12 <= bytes.size();) {
        uint32_t head[2];
        std::memcpy(head, bytes.data() + at, sizeof head);
        // Ends the walk on a length no block can have; a length of 0 would leave at unchanged and
        // loop forever.
        if (head[1] < 12) break;
        types.push_back(head[0]);
        at += head[1];
    }
    // Section header, interface, request out, response in, the totals.
    EXPECT_EQ(types, (std::vector<uint32_t>{0x0A0D0D0A, 1, 6, 6, 5}));
    EXPECT_NE(bytes.find(sim.tcp()), std::string::npos);
    std::filesystem::remove_all(folder);
}

TEST(ToolsWatch, EndsWithLinkLostWhenTheDeviceDrops) {
    // The first notification comes 300 ms after the host connected, well
    // after the open has finished.
    Simulator sim({"--no-serial", "--notify-ms", "300", "--drop-after", "2"});
    ASSERT_TRUE(sim.ready());
    // Two notifications 300 ms apart end the link after about 600 ms, far from the duration of 20
    // s. Code 8 is thus clearly told apart from a watch that ran its time and ends with 0.
    const RunResult r = tool({"watch", sim.tcp(), "--duration", "20", "--json"});
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    const auto lines = jsonLines(r);
    EXPECT_EQ(eventsNamed(lines, "notification").size(), 2u);
    const std::vector<std::string> seen = states(lines);
    ASSERT_GE(seen.size(), 3u);
    // In kOpenClose the third state is disconnecting, which belongs to a close the host begins
    // itself. Here the peer closed first, so that state must not stand between connected and
    // disconnected.
    EXPECT_EQ(seen[2], "disconnected");
    EXPECT_NE(r.err.find("link lost: " + sim.tcp() + ": the peer closed the connection"), std::string::npos) << r.err;
}

TEST(ToolsWatch, ASerialDeviceWhoseLineHangsUpEndsWithLinkLostAndWhy) {
    // The simulator closes its pseudo-terminal's master after two
    // notifications, as a pulled adapter takes the line away.
    Simulator sim({"--no-tcp", "--notify-ms", "300", "--drop-after", "2"});
    ASSERT_TRUE(sim.ready());
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = tool({"watch", sim.serial(), "--duration", "20"});
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "well before its duration";
    EXPECT_NE(r.err.find("link lost: " + sim.serial() + ": the device was removed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("state disconnected"), std::string::npos) << r.out;
}

TEST(ToolsWatch, InterruptEndsItCleanly) {
    Simulator sim({"--no-tcp", "--notify-ms", "50"});
    ASSERT_TRUE(sim.ready());
    // runProgram would block until the watch ends, so the child is held directly and can be
    // signalled while it runs. Waiting for a notification first ensures that the device is open
    // when SIGINT comes.
    ChildProcess watch(kTool, {"watch", sim.serial()});
    ASSERT_FALSE(watch.waitForLine([](const std::string& l) { return l.find(" notification ") != std::string::npos; }, 10s)
                     .empty());
    watch.signal(SIGINT);
    const RunResult r = watch.wait(10s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("state disconnected"), std::string::npos) << r.out;
    // wait returns the output from the start, with the lines waitForLine has already read, so the
    // first notification can still be checked here.
    EXPECT_NE(r.out.find("notification C1=1 C2=1 C3=0 tag=C4 payload=00000001"), std::string::npos) << r.out;
}

// --idle-ms reaches the framing: a message without a payload element that
// arrives in two pieces 300 ms apart is whole with the default idle wait
// (500 ms) and cut in two (the first piece dropped unfinished) with 50 ms.
TEST(ToolsWatch, IdleMsSetsHowLongAPieceOfAMessageWaits) {
    struct Case {
        std::vector<std::string> extra;
        bool whole;
    };
    for (const Case& c : {Case{{}, true}, Case{{"--idle-ms", "50"}, false}}) {
        SCOPED_TRACE(c.whole ? "default" : "--idle-ms 50");
        tavim::test::LoopbackListener listener;
        ASSERT_TRUE(listener.valid());
        // Two seconds hold the gap of 300 ms and the default idle wait of 500 ms after the second
        // piece, with time to spare for the output.
        std::vector<std::string> args = {"watch", listener.address(), "--duration", "2", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ChildProcess watch(kTool, args);
        tavim::test::PeerLink peer = listener.accept(10s);
        ASSERT_TRUE(peer.valid());
        // An accepted connection does not yet show that the tool has finished opening. The quote
        // before connected in the search text keeps a "disconnected" line from matching.
        ASSERT_FALSE(watch.waitForLine([](const std::string& l) { return l.find("\"connected\"") != std::string::npos; },
                                       10s)
                         .empty());
        // Type 3 and C1 = 1, both elements complete. The cut falls between two elements, so the
        // bytes themselves do not tell that more is to come.
        ASSERT_TRUE(peer.send({0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01}));
        std::this_thread::sleep_for(300ms);  // the gap under test, not a wait for an event
        // C2 = 2 and C3 = 5. With the wait of 50 ms this piece comes too late and stands alone,
        // without the C0 that starts a message.
        ASSERT_TRUE(peer.send({0xC2, 0x01, 0x02, 0xC3, 0x01, 0x05}));
        const RunResult r = watch.wait(15s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto notes = eventsNamed(jsonLines(r), "notification");
        if (c.whole) {
            ASSERT_EQ(notes.size(), 1u) << r.out;
            // C3 came in the second piece, so the value 5 proves that both were joined.
            EXPECT_EQ(notes[0].num("headerC3"), 5) << r.out;
        } else {
            EXPECT_TRUE(notes.empty()) << r.out;
        }
    }
}

TEST(ToolsWatch, IdleMsOutOfRangeIsAUsageError) {
    // 0 and 600001 lie just outside the range, 5x has a tail that must not be ignored, and -1
    // begins like an option yet has to be read as the value of --idle-ms.
    for (const char* value : {"0", "600001", "5x", "-1"}) {
        const RunResult r = tool({"watch", "IP://127.0.0.1:1", "--idle-ms", value});
        EXPECT_EQ(r.exitCode, 2) << value << ": " << r.err;
        EXPECT_NE(r.err.find("--idle-ms needs milliseconds from 1 to 600000"), std::string::npos) << r.err;
        const RunResult s = tool({"send", "IP://127.0.0.1:1", "--hex", "00", "--idle-ms", value});
        EXPECT_EQ(s.exitCode, 2) << value << ": " << s.err;
    }
}

// ---- decode, list, help ----

TEST(ToolsDecode, MessagesAndTlvAsTrees) {
    // E0 is a constructed tag, so its four bytes are read as an element of their own: tag DF01,
    // length 1, value 07. DF has its five low bits set, which in BER means that the tag goes on in
    // the next byte.
    RunResult r = tool({"decode", "C0 01 03 C1 01 01 C2 01 02 C3 01 00 E0 04 DF 01 01 07"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("TAVIM notification (type 3)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("payload (tag E0, 4 bytes) DF010107"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  E0 [4]\n    DF01 [1] 07\n"), std::string::npos) << r.out;

    // Cut short: the tree as far as it goes, then the error line (exit 3).
    r = tool({"decode", "--json", "E1038101FF", "9F2A01"});
    // The two arguments are read as one run of bytes: E1038101FF fills offsets 0 to 4, so 9F2A
    // begins at 5. Its length byte 01 is the last byte there is, hence 0 of 1 follow.
    ASSERT_EQ(r.exitCode, 3) << r.err;
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].str("event"), "error");
    EXPECT_EQ(lines[1].num("exitCode"), 3);
    EXPECT_EQ(lines[0].str("kind"), "tlv");
    EXPECT_FALSE(lines[0]["complete"].boolean);  // 9F2A announces a byte that is missing
    EXPECT_EQ(lines[0].str("problem"), "element 9F2A at offset 5 declares 1 byte, 0 follow");
    const JsonValue& elements = lines[0]["elements"];
    ASSERT_EQ(elements.items.size(), 2u);
    EXPECT_EQ(elements.items[0].str("tag"), "E1");
    ASSERT_EQ(elements.items[0]["children"].items.size(), 1u);
    EXPECT_EQ(elements.items[0]["children"].items[0].str("value"), "FF");
    EXPECT_EQ(elements.items[1].str("tag"), "9F2A");
    EXPECT_TRUE(elements.items[1]["truncated"].boolean);
}

// Complete bytes of a form decode does not read: their own JSON field, not
// "truncated"; and a message's missing headers have no field.
TEST(ToolsDecode, FormsNotReadAndMissingHeadersInJson) {
    // In the first, 85 announces five length bytes, 00 00 00 00 01, and the one value byte AA is
    // there. The second has a tag of nine bytes, 1F, seven times 81 and 01, then length 01 and
    // value AA. Nothing is missing in either, so the error must name the form and not a cut.
    for (const char* hex : {"C4850000000001AA", "1F818181818181810101AA"}) {
        const RunResult r = tool({"decode", hex, "--json"});
        ASSERT_EQ(r.exitCode, 3) << r.out << r.err;
        const auto lines = jsonLines(r);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_FALSE(lines[0]["complete"].boolean);
        EXPECT_NE(lines[0].str("problem").find("at offset 0"), std::string::npos) << r.out;
        const JsonValue& element = lines[0]["elements"].items.at(0);
        EXPECT_TRUE(element["unsupported"].boolean) << r.out;
        EXPECT_EQ(r.out.find("truncated"), std::string::npos) << r.out;
        EXPECT_NE(lines[1].str("message").find("a form decode does not read"), std::string::npos) << r.out;
        EXPECT_EQ(lines[1].str("message").find("too soon"), std::string::npos) << r.out;
    }
    // A notification with C1 = 5 and no other header. The raw text is searched because num gives 0
    // for a missing field, which could not be told from a header of 0.
    const RunResult r = tool({"decode", "C00103C10105", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"headerC1\":5"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("headerC2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("headerC3"), std::string::npos) << r.out;
}

TEST(ToolsList, SerialAndUsbListsParse) {
    for (const char* kind : {"serial", "usb"}) {
        const RunResult r = tool({"list", kind, "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto lines = jsonLines(r);
        ASSERT_FALSE(lines.empty());
        // The summary comes last and the other lines are devices, so a machine without devices
        // prints one line with count 0 and passes.
        const JsonValue& summary = lines.back();
        EXPECT_EQ(summary.str("event"), "list");
        EXPECT_EQ(summary.num("count"), static_cast<int64_t>(lines.size() - 1));
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_FALSE(lines[i].str("address").empty());
    }
}

TEST(ToolsVersion, PrintsTheLibrarysVersion) {
    const std::string version = tavim_version();
    for (const char* form : {"--version", "version"}) {
        const RunResult r = tool({form});
        EXPECT_EQ(r.exitCode, 0) << form << r.err;
        EXPECT_NE(r.out.find("TAVIM library " + version), std::string::npos) << r.out;
    }
    const RunResult r = tool({"version", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].str("event"), "version");
    EXPECT_EQ(lines[0].str("library"), version);
    EXPECT_EQ(lines[0].str("tool"), TAVIM_VERSION_TEXT);
    EXPECT_EQ(tool({"version", "extra"}).exitCode, 2);
}

TEST(ToolsHelp, EveryCommandDocumentsItselfAndTheExitCodes) {
    for (const char* command : {"list", "decode", "send", "watch", "version"}) {
        const RunResult r = tool({command, "--help"});
        EXPECT_EQ(r.exitCode, 0) << command;
        EXPECT_NE(r.out.find(std::string("usage: tavimctl ") + command), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("6  time-out"), std::string::npos) << r.out;
    }
    EXPECT_EQ(tool({"--help"}).exitCode, 0);
    EXPECT_EQ(runProgram(kSim, {"--help"}, 10s).exitCode, 0);
    // A drop count of 0 is refused as a usage error, as is a simulator left with neither TCP nor
    // serial to serve.
    EXPECT_EQ(runProgram(kSim, {"--drop-after", "0"}, 10s).exitCode, 2);
    const RunResult none = runProgram(kSim, {"--no-tcp", "--no-serial"}, 10s);
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("nothing to serve"), std::string::npos) << none.err;
}

// The man pages are made from the --help texts: every command of the main
// help has its section, the exit-code table is there once.
TEST(ToolsHelp, ManPagesCarryEveryCommandsHelp) {
    const auto read = [](const char* path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    const std::string page = read(TAVIMCTL_MAN_PATH);
    ASSERT_FALSE(page.empty()) << TAVIMCTL_MAN_PATH;
    EXPECT_EQ(page.rfind(".TH TAVIMCTL 1", 0), 0u);
    const RunResult help = tool({"--help"});
    // If the heading is missing, find gives npos and substr throws, which fails the test. The text
    // is kept in a variable because the regex iterators point into it.
    const std::string commands = help.out.substr(help.out.find("\ncommands:\n"));
    // Matches a line indented by exactly two blanks whose first word is lower case. Deeper lines
    // are passed over because the third character must be a letter. The match stops before the
    // line's end, so that newline can open the next match.
    static const std::regex row(R"(\n  ([a-z][a-z-]*) )");
    int count = 0;
    for (auto it = std::sregex_iterator(commands.begin(), commands.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
        ++count;
        EXPECT_NE(page.find(".SS tavimctl " + name + "\n"), std::string::npos) << name;
        // The first line of the command's own help must stand in the page word for word, so a page
        // that no longer agrees with the tool's usage line is noticed.
        const std::string own = tool({name, "--help"}).out;
        const std::string usage = own.substr(0, own.find('\n'));
        EXPECT_NE(page.find(usage), std::string::npos) << usage;
    }
    // Guards the loop: with a changed help layout the pattern might match nothing, and the checks
    // inside would not run.
    EXPECT_GE(count, 5);
    // The first and the last hit at one place mean a single table. Both would be npos in a page
    // without one, hence the next check.
    EXPECT_EQ(page.find("exit codes:"), page.rfind("exit codes:"));
    EXPECT_NE(page.find("exit codes:"), std::string::npos);

    const std::string sim = read(TAVIM_SIM_MAN_PATH);
    EXPECT_NE(sim.find("  --verbose "), std::string::npos) << sim;
}

// ---- the command line: help, version, decode, payload files ----

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // @PAYLOAD_FILE: a file of hex text; @ODD_FILE: one with an odd digit count
    int exitCode;
    std::vector<std::string> out;   // each must appear on standard output (VERSION: the library's)
    std::string err;                // must appear on standard error ("" : nothing there)
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class ToolsCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
public:
    // mkstemp fills in the name and opens the new file in one step. path() stays empty when the
    // file could not be created or written whole, so a test can assert on it before it passes the
    // name on.
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/tavimctl-test-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path_.clear();
            close(fd);
        }
    }
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST_P(ToolsCommandLine, ExitCodeAndOutput) {
    // Blanks and both kinds of line end stand between six digits, which must read as the three
    // bytes AABBCC. The odd file has three digits, so its last byte is incomplete.
    const TempFile payload("AA BB\r\nCC\n");
    const TempFile odd("AAB\n");
    ASSERT_FALSE(payload.path().empty());
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args) {
        // The file names exist only at run time, so the cases carry markers. The @ stays in front
        // of the path, as it tells the tool to read a file.
        if (a == "@PAYLOAD_FILE") a = "@" + payload.path();
        if (a == "@ODD_FILE") a = "@" + odd.path();
    }
    const RunResult r = tool(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.out << r.err;
    for (std::string expected : GetParam().out) {
        if (expected == "VERSION") expected = std::string("TAVIM library ") + tavim_version();
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << r.out;
    }
    // An empty err field is a check of its own: standard error must then be empty too, not merely
    // go unread.
    if (GetParam().err.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

const std::string kExitTable = "exit codes:\n  0  success";

// Offsets count bytes from 0. In DecodeCutInPayload four elements of three bytes stand before C4,
// hence offset 12; it declares 2 bytes and one, AA, is left. In DecodeCutInTag C4 01 AA takes
// offsets 0 to 2, so the lone 9F is at 3, and its five low bits announce a second tag byte that
// does not come.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsCommandLine,
    ::testing::Values(
        CommandLineCase{"Version", {"--version"}, 0, {"tavimctl " TAVIM_VERSION_TEXT, "VERSION"}, ""},
        CommandLineCase{"HelpSend", {"help", "send"}, 0, {"usage: tavimctl send", "--payload @FILE", kExitTable}, ""},
        CommandLineCase{"HelpAlone", {"help"}, 0, {"usage: tavimctl COMMAND", "commands:", kExitTable}, ""},
        CommandLineCase{"HelpUnknown", {"help", "frobnicate"}, 2, {}, "help takes one command name: list, decode"},
        CommandLineCase{"DecodeCutInPayload", {"decode", "C00102C10101C20110C30100C402AA"}, 3,
                        {"C4 [2] AA (cut short: 1 of them present)"},
                        "tavimctl: the message ends too soon: element C4 at offset 12 declares 2 bytes, 1 follows"},
        CommandLineCase{"DecodeCutInTag", {"decode", "C4 01 AA 9F"}, 3, {"C4 [1] AA"},
                        "the bytes end too soon: tag 9F at offset 3 is cut short"},
        CommandLineCase{"DecodeCutBeforeLength", {"decode", "C0"}, 3, {},
                        "element C0 at offset 0 ends before its length"},
        CommandLineCase{"DecodeCutInsideConstructed", {"decode", "E1 05 81 01 FF"}, 3, {"E1 [5]", "81 [1] FF"},
                        "element E1 at offset 0 declares 5 bytes, 3 follow"},
        // Forms decode does not read are named as such, not as a cut.
        CommandLineCase{"DecodeFiveLengthBytes", {"decode", "C4850000000001AA"}, 3, {"C4 [?] (form not read)"},
                        "tavimctl: the bytes use a form decode does not read: element C4 at offset 0 has a length of "
                        "5 bytes; decode reads at most 4"},
        CommandLineCase{"DecodeNineByteTag", {"decode", "C4 01 AA 1F818181818181810101AA"}, 3,
                        {"C4 [1] AA", "1F81818181818181 [?] (form not read)"},
                        "tavimctl: the bytes use a form decode does not read: tag 1F81818181818181... at offset 3 is "
                        "longer than the 8 bytes decode reads"},
        // A message cut short shows only the headers that are there.
        CommandLineCase{"DecodeCutMessageShowsOnlyWhatIsThere", {"decode", "C00102C101"}, 3,
                        {"TAVIM response (type 2)\n  no payload\n"}, "the message ends too soon"},
        CommandLineCase{"DecodeWholeShowsHexOfHeaders", {"decode", "C00101C10101C20110"}, 0,
                        {"  C1 1\n", "  C2 16 (0x10)\n"}, ""},
        CommandLineCase{"PayloadFileUnreadable", {"send", "IP://127.0.0.1:1", "--payload", "@/nonexistent/tavim"}, 2,
                        {}, "--payload @/nonexistent/tavim: cannot read /nonexistent/tavim"},
        CommandLineCase{"PayloadFileOddHex", {"send", "IP://127.0.0.1:1", "--payload", "@ODD_FILE"}, 3, {},
                        "malformed hex in --payload @"},
        CommandLineCase{"QuietIsSendsOnly", {"watch", "IP://127.0.0.1:1", "--quiet"}, 2, {}, "unknown option --quiet"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- send's output options against the simulator ----

struct SendOutputCase {
    const char* name;
    std::vector<std::string> args;      // after "send ADDRESS"; @PAYLOAD_FILE as above
    std::vector<std::string> present;   // on standard output
    std::vector<std::string> absent;    // not on standard output
};

void PrintTo(const SendOutputCase& c, std::ostream* os) { *os << c.name; }

class ToolsSendOutput : public ::testing::TestWithParam<SendOutputCase> {};

TEST_P(ToolsSendOutput, PrintsWhatWasAskedFor) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const TempFile payload("AA BB\r\nCC\n");
    std::vector<std::string> args = {"send", sim.tcp()};
    for (std::string a : GetParam().args) args.push_back(a == "@PAYLOAD_FILE" ? "@" + payload.path() : a);
    const RunResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& text : GetParam().present)
        EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text << "\n" << r.out;
    // These checks would pass on empty output as well, so they rely on the exit code and the
    // present texts above to show that the run did its work.
    for (const std::string& text : GetParam().absent)
        EXPECT_EQ(r.out.find(text), std::string::npos) << "unwanted: " << text << "\n" << r.out;
}

// Headers are printed as they were typed, in the response line and in the tree: 0x10 stays 0x10,
// 0x0001 keeps its zeros and 16 stays decimal. The absent texts catch a conversion to the other
// form.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsSendOutput,
    ::testing::Values(
        SendOutputCase{"HexHeadersStayHex", {"--c1", "1", "--c2", "0x10", "--payload", "AABB"},
                       {"response C1=1 C2=0x10 C3=0", "  C2 0x10\n"}, {"C2=16", "  C2 16"}},
        SendOutputCase{"DecimalHeadersStayDecimal", {"--c1", "0x0001", "--c2", "16", "--payload", "AABB"},
                       {"response C1=0x0001 C2=16 C3=0", "  C1 0x0001\n  C2 16\n"}, {"0x10"}},
        SendOutputCase{"QuietPrintsOnlyTheAnswer", {"--c1", "1", "--payload", "AABB", "--quiet"},
                       {"TAVIM response (type 2)\n", "  C4 [2] AABB\n"}, {"state", "sent", "response C1"}},
        SendOutputCase{"PayloadFromAFile", {"--payload", "@PAYLOAD_FILE", "--quiet"},
                       {"payload (tag C4, 3 bytes) AABBCC"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsSend, QuietJsonIsTheAnswerLineAlone) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const RunResult r = tool({"send", sim.tcp(), "--payload", "AABB", "--quiet", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].str("event"), "answer");
    EXPECT_EQ(lines[0].str("payload"), "AABB");
}

// A payload longer than one command-line argument may be (128 KiB on Linux)
// goes in through standard input.
TEST(ToolsSend, PayloadFromStandardInputOfAnySize) {
    // Quiet: the log of so large a message would fill the pipe nobody reads.
    Simulator sim({"--no-serial", "--quiet"});
    ASSERT_TRUE(sim.ready());
    std::string payload;
    // 80000 rounds of two digits make 160000 characters, above the 131072 of 128 KiB. The second
    // string runs backwards, so round 0 gives "0F".
    for (int i = 0; i < 80000; ++i) payload += "0123456789ABCDEF"[i % 16], payload += "FEDCBA9876543210"[(i / 16) % 16];
    // The payload goes through a file because spawn gives its child /dev/null as standard input;
    // the shell's redirection puts the file in its place.
    const TempFile input(payload + "\n");
    ASSERT_FALSE(input.path().empty());
    // The shell only connects the file to standard input.
    const RunResult r = runProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" < \"" + input.path() + "\"", kTool, "send",
                                               sim.tcp(), "--payload", "-", "--quiet", "--json"},
                                   30s);
    // The shell gets the tool's path as $0 and the rest as "$@", and exec puts the tool in the
    // shell's place, so this is the tool's own exit code.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].str("payload"), payload);
}

TEST(ToolsSend, NameThatDoesNotResolveIsABadAddress) {
    // The top-level domain .invalid is reserved and not meant to resolve. A failed look-up counts
    // as a bad address, code 4, not as a failed open, code 5.
    const RunResult r = tool({"send", "IP://no-such-device.invalid:5000", "--hex", kRequest});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot look up no-such-device.invalid"), std::string::npos) << r.err;
}

TEST(ToolsSend, HostNameIsResolvedByTheLibrary) {
    Simulator sim({"--no-serial"});
    ASSERT_TRUE(sim.ready());
    const std::string port = sim.tcp().substr(sim.tcp().rfind(':') + 1);
    const RunResult r = tool({"send", "IP://localhost:" + port, "--hex", kRequest, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(eventsNamed(jsonLines(r), "answer").size(), 1u);
    EXPECT_EQ(states(jsonLines(r)), kOpenClose);
}

// ---- the simulator's log of what it could not read ----

struct DroppedCase {
    const char* name;
    std::vector<std::string> simArgs;
    bool serial;                     // send through the pseudo-terminal
    std::vector<std::string> send;   // after "send ADDRESS"
    const char* logged;
};

void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

class ToolsSimVerbose : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(ToolsSimVerbose, LogsTheBytesItCouldNotFrame) {
    std::vector<std::string> args = {"--verbose"};
    args.insert(args.end(), GetParam().simArgs.begin(), GetParam().simArgs.end());
    Simulator sim(args);
    ASSERT_TRUE(sim.ready());
    // The simulator's serial address goes on after the port with a comma and its line settings.
    // Cutting at the first comma leaves the host with its default framing, so the two sides
    // disagree on purpose.
    std::string address = GetParam().serial ? sim.serial() : sim.tcp();
    // The host frames without the simulator's start byte: only the port.
    if (GetParam().serial) address = address.substr(0, address.find(','));
    std::vector<std::string> send = {"send", address};
    send.insert(send.end(), GetParam().send.begin(), GetParam().send.end());
    send.insert(send.end(), {"--timeout", "300"});
    EXPECT_EQ(tool(send).exitCode, 6);  // nothing the device could answer
    // The log line may arrive after the tool has ended, so logged waits for it instead of looking
    // once.
    EXPECT_TRUE(sim.logged(GetParam().logged)) << GetParam().logged;
}

// The serial bytes are the line as it was sent: C00101 as text is 43 30 30 31 30 31, and the end
// byte 0A makes seven. Over TCP 0102 goes out as two raw bytes, and neither is the C0 that starts
// a message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsSimVerbose,
    ::testing::Values(
        DroppedCase{"TcpBytesWithoutMessageStart", {"--no-serial"}, false, {"--bytes", "0102"},
                    "note tcp#1 dropped 2 bytes that make no TAVIM message: 0102"},
        DroppedCase{"SerialFrameWithoutStartByte", {"--no-tcp", "--start-byte", "02"}, true, {"--hex", "C00101"},
                    "note serial dropped 7 bytes that make no serial frame: 4330303130310A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavim::test

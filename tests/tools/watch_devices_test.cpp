// tavimctl watch-devices as a process: it says it watches, reports what the
// listing shows as arrivals, ends cleanly on SIGINT, and refuses a bad
// command line.

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_value.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;

const std::string kTool = TAVIMCTL_PATH;

// The check is EXPECT because googletest's ASSERT macros return without a value and so don't
// compile in a function that returns one. After a bad line the caller still gets the lines that
// parsed.
std::vector<JsonValue> parsed(const std::string& out) {
    bool all = false;
    std::vector<JsonValue> lines = parseJsonLines(out, all);
    EXPECT_TRUE(all) << "not every line is JSON:\n" << out;
    return lines;
}

TEST(ToolsWatchDevices, ReportsTheListedDevicesAndEndsOnInterrupt) {
    for (const std::string kind : {"serial", "usb"}) {
        SCOPED_TRACE(kind);
        const RunResult list = runProgram(kTool, {"list", kind, "--json"}, 30s);
        ASSERT_EQ(list.exitCode, 0) << list.err;
        std::set<std::string> listed;
        for (const JsonValue& line : parsed(list.out)) {
            // Lines with another event are passed over, and the set folds a repeated address into
            // one entry.
            if (line.str("event") == "device") listed.insert(line.str("address"));
        }

        ChildProcess watch(kTool, {"watch-devices", kind, "--json"});
        ASSERT_TRUE(watch.started());
        ASSERT_FALSE(watch.waitForLine([](const std::string& l) { return l.find("\"watching\"") != std::string::npos; },
                                       10s)
                         .empty());
        std::size_t arrivals = 0;
        // Called for a line at a time and keeps its count between calls: with two devices listed,
        // the first arrival gives false and the second true, which ends the wait.
        const auto countArrivals = [&](const std::string& l) {
            if (l.find("\"arrived\"") != std::string::npos) ++arrivals;
            return arrivals >= listed.size();
        };
        // With nothing listed no arrival is due, and waiting for one would run into the 10 s limit
        // and fail.
        if (!listed.empty()) {
            ASSERT_FALSE(watch.waitForLine(countArrivals, 10s).empty());
        }
        // The interrupt comes after the awaited arrivals, so a tool that stops at once has already
        // reported them.
        watch.signal(SIGINT);
        const RunResult r = watch.wait(10s);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

        const std::vector<JsonValue> lines = parsed(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].str("event"), "watching");
        EXPECT_EQ(lines[0].str("type"), kind);
        std::set<std::string> reported;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].str("event"), "arrived");
            EXPECT_EQ(lines[i].str("type"), kind);
            EXPECT_EQ(lines[i].str("vendorId").size(), 4u);
            reported.insert(lines[i].str("address"));
        }
        // Comparing sets ignores the order of arrival but catches a missing or an extra address.
        EXPECT_EQ(reported, listed);
    }
}

TEST(ToolsWatchDevices, BadCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> lines = {
        {"watch-devices"},
        {"watch-devices", "tcp"},
        {"watch-devices", "usb", "serial"},
        {"watch-devices", "usb", "--every", "2"},
    };
    for (const auto& args : lines) {
        const RunResult r = runProgram(kTool, args, 30s);
        // The four command lines have 1, 2, 3 and 4 arguments, so the printed size tells which one
        // failed.
        EXPECT_EQ(r.exitCode, 2) << args.size() << r.err;
        EXPECT_NE(r.err.find("tavimctl watch-devices:"), std::string::npos) << r.err;
    }
    // Asked-for help goes to standard output with exit code 0, while the refusals above write to
    // standard error with 2.
    const RunResult help = runProgram(kTool, {"watch-devices", "--help"}, 30s);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: tavimctl watch-devices usb|serial"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("6  time-out"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace tavim::test

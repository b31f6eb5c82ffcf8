// tavimctl: try a TAVIM device from the command line. Uses only the public C
// interface of the library: the handle interface for devices.

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"

namespace {

const char* const kHelp = R"(usage: tavimctl COMMAND [arguments] [--json]
       tavimctl help COMMAND | --help | --version

commands:
  list usb|serial      the attached devices and their addresses
  decode HEX           a TAVIM message or TLV bytes as a tree
  send ADDRESS ...     open, send hex text, bytes or a message (optionally as
                       blocks), wait for the answer, print it decoded, close
  watch ADDRESS        print every state change, data and message until stopped
  watch-devices usb|serial
                       print devices as they arrive and leave until stopped
  version              the versions of tavimctl and of the library it runs with
                       (also: tavimctl --version)

Addresses: IP://127.0.0.1:5000 (or IP://localhost:5000),
Serial://PORT=/dev/ttyUSB0,BAUDRATE=9600, USB:///dev/hidraw0 (see tavimctl
list usb), or what a connection module accepts.
"tavimctl help COMMAND" or "tavimctl COMMAND --help" tells more. --json prints
one JSON object per line, errors of the command line too.
)";

using tavimctl::Args;

// The help member points at the variable that holds the text, not at the text itself, so the table
// below stores only addresses and the text is read when main dereferences it for printHelp.
struct Command {
    const char* name;
    int (*run)(const Args&);
    const char* const* help;
};

// One row per command; each command lives in its own cmd_*.cpp.
const Command kCommands[] = {
    {"list", tavimctl::runList, &tavimctl::kListHelp},
    {"decode", tavimctl::runDecode, &tavimctl::kDecodeHelp},
    {"send", tavimctl::runSend, &tavimctl::kSendHelp},
    {"watch", tavimctl::runWatch, &tavimctl::kWatchHelp},
    {"watch-devices", tavimctl::runWatchDevices, &tavimctl::kWatchDevicesHelp},
    {"version", tavimctl::runVersion, &tavimctl::kVersionHelp},
};

// The match is exact and case-sensitive. An unknown name gives nullptr, which both callers in main
// test before they use the row.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavimctl;
    // The handlers go in before any command starts, so they are in place when a command such as
    // watch waits to be stopped.
    installInterruptHandlers();
    const std::vector<std::string> all(argv + 1, argv + argc);
    // The whole line is scanned before anything on it is judged, so "tavimctl bogus --json"
    // reports its error as JSON although the flag comes last. The flag stays in the list, and the
    // command still finds it in its arguments.
    for (const std::string& a : all)
        if (a == "--json") setJsonUsageErrors(true);
    // Past this check all[0] exists and all.begin() + 1 is a valid start, even if it equals the
    // end.
    if (all.empty()) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    const std::string& name = all[0];
    const Args args(all.begin() + 1, all.end());
    if (name == "--help" || name == "-h") return printHelp(kHelp);
    if (name == "--version") return runVersion(args);
    if (name == "help") {
        if (args.empty()) return printHelp(kHelp);
        const Command* command = findCommand(args[0]);
        if (command == nullptr || args.size() > 1) {
            // The names come from the table, so a new row appears here by itself. The first one
            // gets no separator: "list, decode, ...".
            std::string names;
            for (const Command& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
            return usageError("", "help takes one command name: " + names);
        }
        return printHelp(*command->help);
    }
    if (const Command* command = findCommand(name)) return command->run(args);
    // rfind with position 0 can only match at the start, so "-x" is called an option and "foo" or
    // "a-b" a command.
    return usageError("", (name.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") + name);
}

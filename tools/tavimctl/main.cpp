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

Addresses: IP://127.0.0.1:5000, Serial://PORT=/dev/ttyUSB0,BAUDRATE=9600,
USB:///dev/hidraw0 (see tavimctl list), or what a connection module accepts.
"tavimctl COMMAND --help" tells more. --json prints one JSON object per line.
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace tavimctl;
    installInterruptHandlers();
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    const std::string& command = all[0];
    const Args args(all.begin() + 1, all.end());
    if (command == "--help" || command == "-h" || command == "help") return printHelp(kHelp);
    if (command == "list") return runList(args);
    if (command == "decode") return runDecode(args);
    if (command == "send") return runSend(args);
    if (command == "watch") return runWatch(args);
    if (command == "watch-devices") return runWatchDevices(args);
    if (command == "version" || command == "--version") return runVersion(args);
    std::fprintf(stderr, "tavimctl: unknown command %s (see tavimctl --help)\n", command.c_str());
    return kExitUsage;
}

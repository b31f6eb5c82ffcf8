/*
 * Writes the output the commands share: help on standard output and usage errors on standard
 * error, repeated as a JSON event when a flag kept here is on. Both functions hand back the exit
 * code, so a command can return the call directly.
 */
#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "printer.h"

namespace tavimctl {
namespace {

bool jsonUsageErrors = false;

}  // namespace

void setJsonUsageErrors(bool on) { jsonUsageErrors = on; }

int printHelp(const char* help) {
    std::fputs(help, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitCodeHelp, stdout);
    return kExitOk;
}

int usageError(const std::string& command, const std::string& message) {
    const std::string name = command.empty() ? "tavimctl" : "tavimctl " + command;
    std::fprintf(stderr, "%s: %s (see %s --help)\n", name.c_str(), message.c_str(), name.c_str());
    if (jsonUsageErrors) {
        JsonLine fields;
        fields.add("exitCode", static_cast<int>(kExitUsage)).add("message", message);
        if (!command.empty()) fields.add("command", command);
        Printer(true).event("error", message, fields);
    }
    return kExitUsage;
}

}  // namespace tavimctl

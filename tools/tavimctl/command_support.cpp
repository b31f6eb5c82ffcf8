#include <cstdio>

#include "commands.h"
#include "exit_codes.h"

namespace tavimctl {

int printHelp(const char* help) {
    std::fputs(help, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitCodeHelp, stdout);
    return kExitOk;
}

int usageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "tavimctl %s: %s (see tavimctl %s --help)\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kExitUsage;
}

}  // namespace tavimctl

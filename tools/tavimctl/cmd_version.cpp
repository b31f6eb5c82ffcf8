// tavimctl version: the tool's version and the library's it runs with.

#include <string>

#include <tavim/devices.h>

#include "commands.h"
#include "exit_codes.h"
#include "printer.h"

namespace tavimctl {

const char* const kVersionHelp = R"(usage: tavimctl version [--json]   (or tavimctl --version)

Prints the version tavimctl was built as and the version of the TAVIM
library it runs with (tavim_version); they differ when another library is
found at run time.

  --json   one line {"event":"version","tool":"MAJOR.MINOR.PATCH","library":"..."}
)";

int runVersion(const Args& args) {
    bool json = false;
    for (const std::string& a : args) {
        // Arguments are read left to right and the first one that ends the command wins: "--json
        // --help" prints the help, while an unknown option before --help is reported as a usage
        // error.
        if (a == "--help" || a == "-h") return printHelp(kVersionHelp);
        if (a == "--json") json = true;
        else if (a.rfind("-", 0) == 0) return usageError("version", "unknown option " + a);
        else return usageError("version", "unknown argument " + a);
    }
    // Asked of the library at run time, while TAVIM_VERSION_TEXT was fixed when the tool was
    // compiled; taking both from the macro would hide a different library.
    const std::string library = tavim_version();
    const Printer out(json);
    if (json) {
        JsonLine line;
        line.add("event", "version").add("tool", TAVIM_VERSION_TEXT).add("library", library);
        out.jsonLine(line);
    } else {
        out.text(std::string("tavimctl ") + TAVIM_VERSION_TEXT + " (TAVIM library " + library + ")\n");
    }
    return kExitOk;
}

}  // namespace tavimctl

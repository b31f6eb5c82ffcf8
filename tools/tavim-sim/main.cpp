// tavim-sim: a simulated TAVIM device on a loopback TCP port and a
// pseudo-terminal. See --help.

#include <cstdio>
#include <string>
#include <vector>

#include "sim_options.h"
#include "simulator.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const std::optional<tavim::sim::Options> options = tavim::sim::parseOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "tavim-sim: %s\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(tavim::sim::kUsage, stdout);
        return 0;
    }
    return tavim::sim::Simulator(*options).run();
}

#pragma once
// Shared pieces of the tests against the real kernel driver: the skip when
// the machine has no uhid (the tests run as root in the guest kernel of the
// kernel stage), unique serial numbers, and running a helper program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace tavim::kernel {

#define TAVIM_REQUIRE_KERNEL_DEVICES()                                                   \
    do {                                                                                 \
        if (::access("/dev/uhid", R_OK | W_OK) != 0 || ::geteuid() != 0)                \
            GTEST_SKIP() << "needs root and /dev/uhid (scripts/run-tests.sh kernel)";    \
    } while (0)

// "K<prefix><n>": unique within the run, so a node is found by its serial.
inline std::string uniqueSerial(const std::string& prefix) {
    static std::atomic<int> next{1};
    return "K" + prefix + std::to_string(next++);
}

// The folder this test program runs from (its helpers sit beside it).
inline std::string programFolder() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.substr(0, text.rfind('/'));
}

// Runs a command line and returns what it printed on standard output.
inline std::string outputOf(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

}  // namespace tavim::kernel

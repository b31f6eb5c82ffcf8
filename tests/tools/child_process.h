#pragma once
// Programs of the build run as child processes, every wait with a time limit.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavim::test {

struct RunResult {
    int exitCode = -1;      // the exit status, or 128 + signal; -1 when it had to be killed
    bool timedOut = false;
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs program with args and waits at most limit; a child still running then
// is killed.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// A child that runs beside the test: its standard output is read line by line.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();  // stops the child (SIGTERM, then SIGKILL) when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads lines until one satisfies match (returned) or limit passes ("" then).
    std::string waitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit);
    void signal(int number) const;
    // Waits for the child to end; the result holds everything it printed.
    // Kills it when limit passes.
    RunResult wait(std::chrono::milliseconds limit);
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::string errText_;
    bool outOpen_ = true;
    bool errOpen_ = true;
    bool ended_ = false;
};

}  // namespace tavim::test

/*
 * Starts a program with its output on two pipes and collects what it prints. The constructor
 * spawns the child; waitForLine and wait both pull data through readMore, which polls the two
 * pipes together and fills the line list, the unfinished line and the error text. Nothing is read
 * between calls, so a child that prints more than a pipe holds blocks until the next one. The
 * ended flag, set by wait, keeps signal and the destructor away from a pid that was already
 * reaped.
 */
#include "child_process.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavim::test {
namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::string& program, const std::vector<std::string>& args, int& out, int& err) {
    int outPipe[2], errPipe[2];
    // The pipe ends close on exec, but the copies dup2 makes as descriptors 1 and 2 do not, so
    // those two are what the program keeps of them.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write ends: while one stays open here, read cannot report end of
    // file and wait would run to its limit.
    close(outPipe[1]);
    close(errPipe[1]);
    out = outPipe[0];
    err = errPipe[0];
    return pid;
}

int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL, number 9, gives 137, the form a shell uses.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads what is there from fd into text; false at end of file.
bool drain(int fd, std::string& text) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && errno == EINTR;
}

// Waits for the child to end until deadline; true with code set when it did.
bool reap(pid_t pid, Clock::time_point deadline, int& code) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            code = statusCode(status);
            return true;
        }
        // The status is asked for before the clock, so a child that has already ended is reaped
        // even when the deadline has passed.
        if (r < 0 || Clock::now() >= deadline) return false;
        usleep(2000);  // polling an exit status: there is no descriptor to wait on
    }
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
    ChildProcess child(program, args);
    return child.wait(limit);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    pid_ = spawn(program, args, out_, err_);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGTERM);
        int code = 0;
        if (!reap(pid_, Clock::now() + std::chrono::seconds(5), code)) killAndReap(pid_);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool ChildProcess::readMore(Clock::time_point deadline) {
    if (!outOpen_ && !errOpen_) return false;
    // poll ignores a negative descriptor and leaves its revents 0. A stream at its end would
    // otherwise wake poll at once on every call.
    pollfd fds[2] = {{outOpen_ ? out_ : -1, POLLIN, 0}, {errOpen_ ? err_ : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    if (fds[1].revents != 0 && !drain(err_, errText_)) errOpen_ = false;
    if (fds[0].revents != 0) {
        if (!drain(out_, pending_)) outOpen_ = false;
        std::size_t nl;
        // A chunk may hold several lines or part of one: "a\nb" adds "a" to lines_ and keeps "b"
        // pending until its newline comes.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
    }
    return true;
}

std::string ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Starts at the first line ever read, so a line that arrived before this call can match too.
    std::size_t checked = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked)
            if (match(lines_[checked])) return lines_[checked];
        if (!readMore(deadline)) return "";
    }
}

void ChildProcess::signal(int number) const {
    if (pid_ > 0 && !ended_) kill(pid_, number);
}

RunResult ChildProcess::wait(std::chrono::milliseconds limit) {
    RunResult result;
    if (pid_ <= 0) return result;
    const auto deadline = Clock::now() + limit;
    // The child's pipes reach their end when it exits.
    while (readMore(deadline)) {
    }
    int code = -1;
    // readMore returns false for a passed deadline and for two ended pipes alike; the flags tell
    // which it was. The extra second covers the moment between the pipes closing and the exit
    // status being ready.
    if (!outOpen_ && !errOpen_ && reap(pid_, deadline + std::chrono::seconds(1), code)) {
        result.exitCode = code;
    } else {
        result.timedOut = true;
        killAndReap(pid_);
    }
    ended_ = true;
    for (const std::string& line : lines_) result.out += line + "\n";
    result.out += pending_;
    result.err = errText_;
    return result;
}

}  // namespace tavim::test

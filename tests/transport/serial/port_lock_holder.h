#pragma once
// Another process that opens a serial port and takes flock on it, as a second
// host or another program that locks its ports does. It keeps the port (and
// the lock, when it got it) until the holder is destroyed.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace tavim::test {

class PortLockHolder {
public:
    // Starts the child and waits (up to 10 s) for its open and lock attempt.
    explicit PortLockHolder(const std::string& path) {
        int report[2], release[2];
        if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
        if (::pipe(release) != 0) throw std::runtime_error("pipe failed");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("fork failed");
        if (child_ == 0) {
            // Only async-signal-safe calls from here on.
            ::close(report[0]);
            ::close(release[1]);
            int result = 0;
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) result = errno;
            else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) result = errno;
            [[maybe_unused]] const ssize_t sent = ::write(report[1], &result, sizeof result);
            char c;
            // Ends when the parent closes its end (or exits).
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        pollfd fd = {report[0], POLLIN, 0};
        if (::poll(&fd, 1, 10000) == 1 && ::read(report[0], &result_, sizeof result_) == sizeof result_) reported_ = true;
        ::close(report[0]);
    }

    ~PortLockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    PortLockHolder(const PortLockHolder&) = delete;
    PortLockHolder& operator=(const PortLockHolder&) = delete;

    // The child opened the port and holds the lock.
    bool locked() const { return reported_ && result_ == 0; }
    // The child answered: the errno of its failed open or lock, 0 when it holds the lock.
    bool reported() const { return reported_; }
    int result() const { return result_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool reported_ = false;
    int result_ = -1;
};

}  // namespace tavim::test

#pragma once
// A pseudo-terminal whose master side the test plays as the device; the
// library opens the slave by its path.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <atomic>
#include <string>
#include <vector>

namespace tavim::test {

class PtyDevice {
public:
    PtyDevice() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        // The slave stays open here as well, so the line does not hang up
        // when the library closes its end; the test never reads from it.
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyDevice() {
        if (master_ >= 0) ::close(master_);
        ::close(slave_);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return path_; }
    int slaveFd() const { return slave_; }
    int masterFd() const { return master_; }

    // Writes bytes as the device sends them.
    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (!waitFor(POLLOUT, 2000)) throw std::runtime_error("pty write timed out");
        }
    }

    // Writes bytes within an overall time limit, however slowly the other end
    // reads; counts what went out in written (read by other threads). False
    // when the time ran out.
    bool sendWithin(const std::string& bytes, int timeoutMs, std::atomic<std::size_t>& written) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                written = done;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            waitFor(POLLOUT, static_cast<int>(left < 50 ? left : 50));
        }
        return true;
    }

    // Reads what the library wrote until `count` bytes came or the time is up.
    std::string receive(std::size_t count, int timeoutMs = 5000) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < count) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer < count - got.size() ? sizeof buffer : count - got.size());
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !waitFor(POLLIN, static_cast<int>(left))) break;
        }
        return got;
    }

    // Reads up to and including the first `end` byte (or until the time is up).
    std::string receiveFrame(char end = '\n', int timeoutMs = 5000) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            char c;
            const ssize_t n = ::read(master_, &c, 1);
            if (n == 1) {
                got.push_back(c);
                if (c == end) return got;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !waitFor(POLLIN, static_cast<int>(left))) return got;
        }
    }

    // Closes the device's side: the line hangs up for every holder of the
    // slave, as when a USB adapter is pulled. Bytes the library has not read
    // yet are discarded by the kernel.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Bytes the device sent that the library has not read yet.
    int unread() const {
        int count = 0;
        return ::ioctl(slave_, FIONREAD, &count) == 0 ? count : -1;
    }
    // Waits until the library has read everything the device sent.
    bool waitAllRead(int timeoutMs = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (unread() != 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 2);  // the reader takes bytes within a poll; look again shortly
        }
        return true;
    }

    // True when the library wrote nothing within timeoutMs.
    bool quietFor(int timeoutMs) const { return !waitFor(POLLIN, timeoutMs); }

    termios lineSettings() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }

private:
    bool waitFor(short events, int timeoutMs) const {
        pollfd fd = {master_, events, 0};
        return ::poll(&fd, 1, timeoutMs) > 0;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace tavim::test

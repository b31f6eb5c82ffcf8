/*
 * Wraps the Linux descriptor calls that the simulator's loop runs on. Each descriptor goes into a
 * Handle as soon as it exists, so an early return on a failed step also closes what was already
 * opened. The listener, the accepted connections and the terminal's master side are non-blocking,
 * which lets one thread poll them together and lets writeAll limit its wait with a deadline. The
 * signal handler and the loop share a single atomic flag.
 */
#include "posix_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tavim::sim {
namespace {

// Nothing sets this back to false, so a stop request is final for the process.
std::atomic<bool> gStop{false};

// Does no more than set the flag, because stdio calls are not allowed in a signal handler.
void onStopSignal(int) { gStop.store(true); }

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads errno, so it has to run right after the failed call, before a Handle destructor calls
// close() and may change it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Without the self-assignment test, reset() would close the descriptor that is about to be kept.
// release() empties the source, so one Handle ends up closing it.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Handle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Gives the descriptor up without closing it; closing becomes the caller's duty.
int Handle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::optional<Listener> listenLoopback(uint16_t port, std::string& error) {
    Handle h(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!h.valid()) {
        error = errnoText("socket");
        return std::nullopt;
    }
    const int yes = 1;
    ::setsockopt(h.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(h.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = errnoText("bind 127.0.0.1");
        return std::nullopt;
    }
    // The listener must not block: callers accept in a loop until nothing is waiting, and a
    // blocking accept would hang there.
    if (::listen(h.fd(), 8) != 0 || !setNonBlocking(h.fd())) {
        error = errnoText("listen");
        return std::nullopt;
    }
    // With port 0 the kernel chooses the port during bind, so the real number is read back into
    // addr.
    socklen_t length = sizeof addr;
    if (::getsockname(h.fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        error = errnoText("getsockname");
        return std::nullopt;
    }
    return Listener{std::move(h), ntohs(addr.sin_port)};
}

Handle acceptConnection(const Listener& listener) {
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is
    // requested again here.
    Handle h(::accept4(listener.handle.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (h.valid()) {
        // Sends small messages at once instead of letting the kernel hold them back to merge them.
        const int yes = 1;
        ::setsockopt(h.fd(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    return h;
}

std::optional<PseudoTerminal> openPseudoTerminal(std::string& error) {
    Handle master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || ::grantpt(master.fd()) != 0 || ::unlockpt(master.fd()) != 0) {
        error = errnoText("posix_openpt");
        return std::nullopt;
    }
    char name[128];
    if (::ptsname_r(master.fd(), name, sizeof name) != 0) {
        error = errnoText("ptsname");
        return std::nullopt;
    }
    // Raw mode from the start, so nothing the device writes is echoed or
    // translated before a host configures the line itself. Opening and closing
    // the device side once also puts the terminal in its hung-up state, which
    // is how terminalHasHost tells that no host holds it (a terminal whose
    // device side was never opened does not report that).
    {
        Handle device(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!device.valid()) {
            error = errnoText("open pseudo-terminal");
            return std::nullopt;
        }
        termios t{};
        if (::tcgetattr(device.fd(), &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(device.fd(), TCSANOW, &t);
        }
    }
    if (!setNonBlocking(master.fd())) {
        error = errnoText("fcntl");
        return std::nullopt;
    }
    return PseudoTerminal{std::move(master), name};
}

bool terminalHasHost(const Handle& master) {
    // The zero timeout only samples the state. poll reports POLLHUP even though only POLLIN is
    // asked for.
    pollfd p{master.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & POLLHUP) == 0;
}

ReadStatus readSome(const Handle& handle, std::vector<uint8_t>& out) {
    // Input beyond 8192 bytes stays queued in the kernel and makes the next poll return at once.
    // The caller's vector changes only when the result is Data.
    uint8_t buffer[8192];
    const ssize_t n = ::read(handle.fd(), buffer, sizeof buffer);
    if (n > 0) {
        out.assign(buffer, buffer + n);
        return ReadStatus::Data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadStatus::Nothing;
    // 0 is an orderly close of a socket; a pseudo-terminal whose host closed
    // its side reports EIO.
    return ReadStatus::Closed;
}

bool writeAll(const Handle& handle, const std::vector<uint8_t>& bytes, int timeoutMs) {
    // One deadline covers the whole call: with 1000 ms allowed and 400 ms already spent, the next
    // poll waits at most 600 ms. When the result is false, part of the bytes may already have gone
    // out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(handle.fd(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{handle.fd(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

std::vector<std::size_t> waitReadable(const std::vector<const Handle*>& handles, int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(handles.size());
    for (const Handle* h : handles) fds.push_back(pollfd{h->fd(), POLLIN, 0});
    std::vector<std::size_t> ready;
    // Covers both a time-out and an interrupted wait. With no handles the poll is a plain sleep,
    // so the caller's loop does not spin.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return ready;
    // Hang-ups and errors count as readable, so that the read that follows reports the close.
    for (std::size_t i = 0; i < fds.size(); ++i)
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ready.push_back(i);
    return ready;
}

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return gStop.load(); }

}  // namespace tavim::sim

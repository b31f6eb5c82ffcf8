#pragma once
// A TCP peer on 127.0.0.1 for tests and benchmarks: a listener on an
// ephemeral port and the links it accepts. Every wait has a time limit.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavim::test {

using namespace std::chrono_literals;

// The few calls that differ between BSD sockets and Winsock. A socket is kept
// in an int on both: Winsock handle values fit (-1 stands for none).
namespace peer_socket {
#if defined(_WIN32)
inline constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken link
using Length = int;
using Result = int;
inline SOCKET handle(int fd) { return static_cast<SOCKET>(fd); }
inline int pollOne(int fd, short events, int timeoutMs) {
    WSAPOLLFD p{handle(fd), events, 0};
    return WSAPoll(&p, 1, timeoutMs);
}
inline void closeSocket(int fd) { ::closesocket(handle(fd)); }
inline int openStream(int family = AF_INET) {
    const SOCKET s = ::socket(family, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int acceptLink(int fd) {
    const SOCKET s = ::accept(handle(fd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline bool interrupted() { return false; }
// The peer starts Winsock for itself: a test that links the library's code
// statically has no load hook that would.
inline void start() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
inline constexpr int kNoSignal = MSG_NOSIGNAL;
using Length = size_t;
using Result = ssize_t;
inline int handle(int fd) { return fd; }
inline int pollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs);
}
inline void closeSocket(int fd) { ::close(fd); }
inline int openStream(int family = AF_INET) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline int acceptLink(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline bool interrupted() { return errno == EINTR; }
inline void start() {}
#endif
}  // namespace peer_socket

class PeerLink {
public:
    PeerLink() = default;
    explicit PeerLink(int fd) : fd_(fd) {}
    PeerLink(PeerLink&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PeerLink& operator=(PeerLink&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~PeerLink() { close(); }

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::vector<uint8_t>& bytes) const { return send(bytes.data(), bytes.size()); }
    bool send(const uint8_t* data, size_t size) const {
        size_t done = 0;
        while (done < size) {
            const peer_socket::Result n =
                ::send(peer_socket::handle(fd_), reinterpret_cast<const char*>(data + done),
                       static_cast<peer_socket::Length>(size - done), peer_socket::kNoSignal);
            if (n < 0 && peer_socket::interrupted()) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Receives until count bytes have come, the link closes or time runs out.
    std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds limit = 5000ms) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t buffer[4096];
        while (got.size() < count) {
            if (!waitReadable(deadline)) break;
            const size_t want = count - got.size() < sizeof(buffer) ? count - got.size() : sizeof(buffer);
            const peer_socket::Result n = ::recv(peer_socket::handle(fd_), reinterpret_cast<char*>(buffer),
                                                 static_cast<peer_socket::Length>(want), 0);
            if (n < 0 && peer_socket::interrupted()) continue;
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // True when the other side closed the link within the limit (bytes that
    // still come are read and dropped).
    bool waitClosed(std::chrono::milliseconds limit = 5000ms) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t buffer[4096];
        for (;;) {
            if (!waitReadable(deadline)) return false;
            const peer_socket::Result n = ::recv(peer_socket::handle(fd_), reinterpret_cast<char*>(buffer),
                                                 static_cast<peer_socket::Length>(sizeof(buffer)), 0);
            if (n < 0 && peer_socket::interrupted()) continue;
            if (n <= 0) return true;
        }
    }

    // True when bytes are waiting to be received, within the limit (nothing
    // is read).
    bool waitForBytes(std::chrono::milliseconds limit = 5000ms) const {
        return waitReadable(std::chrono::steady_clock::now() + limit);
    }

    // Ends this side's sending (the other side reads the end of the stream)
    // and keeps the link open for reading, which the peer may never do.
    void shutdownSending() const {
#if defined(_WIN32)
        ::shutdown(peer_socket::handle(fd_), SD_SEND);
#else
        ::shutdown(fd_, SHUT_WR);
#endif
    }

    // Ends the link with a reset (RST) instead of an orderly close: the other
    // side's next receive fails with "connection reset by peer".
    void reset() {
        if (fd_ < 0) return;
        linger abort{};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(peer_socket::handle(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof(abort));
        ::send(peer_socket::handle(fd_), "", 0, peer_socket::kNoSignal);  // ordering for TSan, as in close
        peer_socket::closeSocket(std::exchange(fd_, -1));
    }

    // Hangs up. The kernel orders everything this thread did before the hang-up
    // ahead of the other side seeing it, but ThreadSanitizer cannot see that
    // through a close; it does see a send as a release that the other side's
    // recv acquires, so an empty send goes first to state the same order.
    void close() {
        if (fd_ < 0) return;
        ::send(peer_socket::handle(fd_), "", 0, peer_socket::kNoSignal);
        peer_socket::closeSocket(std::exchange(fd_, -1));
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const int ready = peer_socket::pollOne(fd_, POLLIN, static_cast<int>(left.count()));
            if (ready < 0 && peer_socket::interrupted()) continue;
            return ready > 0;
        }
    }

    int fd_ = -1;
};

class LoopbackListener {
public:
    // backlog as listen takes it: with 0 the kernel queues one link nobody
    // accepted and leaves later connects unanswered.
    // port 0: one the system picks; another: that port (a peer that comes
    // back where it was).
    explicit LoopbackListener(int backlog = 16, int port = 0) {
        peer_socket::start();
        fd_ = peer_socket::openStream();
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(port));
#if !defined(_WIN32)
        // The port's earlier links may still sit in TIME_WAIT.
        const int reuse = 1;
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
        socklen_t size = sizeof(at);
        const auto s = peer_socket::handle(fd_);
        if (fd_ < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(s, backlog) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            close();
            return;
        }
        port_ = ntohs(at.sin_port);
    }
    // A listener on ::1 (not valid where the machine has no IPv6 loopback).
    struct Ipv6 {};
    explicit LoopbackListener(Ipv6) {
        peer_socket::start();
        fd_ = peer_socket::openStream(AF_INET6);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_addr = in6addr_loopback;
        at.sin6_port = 0;
        socklen_t size = sizeof(at);
        const auto s = peer_socket::handle(fd_);
        if (fd_ < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(s, 16) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            close();
            return;
        }
        port_ = ntohs(at.sin6_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool valid() const { return fd_ >= 0; }
    int port() const { return port_; }
    // True when a link waits to be accepted, within the limit.
    bool waitPending(std::chrono::milliseconds limit = 5000ms) const {
        return fd_ >= 0 && peer_socket::pollOne(fd_, POLLIN, static_cast<int>(limit.count())) > 0;
    }
    std::string address() const { return "IP://127.0.0.1:" + std::to_string(port_); }

    PeerLink accept(std::chrono::milliseconds limit = 5000ms) const {
        if (peer_socket::pollOne(fd_, POLLIN, static_cast<int>(limit.count())) <= 0) return PeerLink();
        const int link = peer_socket::acceptLink(fd_);
        if (link >= 0) {
            const int on = 1;
            ::setsockopt(peer_socket::handle(link), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                         sizeof(on));
        }
        return PeerLink(link);
    }

    void close() {
        if (fd_ >= 0) peer_socket::closeSocket(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port on which nothing listens (it was free a moment ago).
inline int unusedLoopbackPort() {
    LoopbackListener probe;
    const int port = probe.port();
    probe.close();
    return port;
}

}  // namespace tavim::test

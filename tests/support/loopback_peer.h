#pragma once
// A TCP peer on 127.0.0.1 for tests and benchmarks: a listener on an
// ephemeral port and the links it accepts. Every wait has a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavim::test {

using namespace std::chrono_literals;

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
            const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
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
            const ssize_t n = ::recv(fd_, buffer, want, 0);
            if (n < 0 && errno == EINTR) continue;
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
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return true;
        }
    }

    // Hangs up. The kernel orders everything this thread did before the hang-up
    // ahead of the other side seeing it, but ThreadSanitizer cannot see that
    // through a close; it does see a send as a release that the other side's
    // recv acquires, so an empty send goes first to state the same order.
    void close() {
        if (fd_ < 0) return;
        ::send(fd_, "", 0, MSG_NOSIGNAL);
        ::close(std::exchange(fd_, -1));
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }

    int fd_ = -1;
};

class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = 0;
        socklen_t size = sizeof(at);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            close();
            return;
        }
        port_ = ntohs(at.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool valid() const { return fd_ >= 0; }
    int port() const { return port_; }
    std::string address() const { return "IP://127.0.0.1:" + std::to_string(port_); }

    PeerLink accept(std::chrono::milliseconds limit = 5000ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return PeerLink();
        const int link = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (link >= 0) {
            const int on = 1;
            ::setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        return PeerLink(link);
    }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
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

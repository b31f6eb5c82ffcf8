#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace tavim::platform {

namespace {

bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Records why a connect failed, when someone asked.
void noteProblem(ConnectFailure* failure, ConnectProblem problem, std::string message) {
    if (failure != nullptr) *failure = ConnectFailure{problem, std::move(message)};
}

ConnectProblem problemOfConnect(int error) {
    switch (error) {
    case ETIMEDOUT: return ConnectProblem::timedOut;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return ConnectProblem::resources;
    default: return ConnectProblem::refused;  // ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ...
    }
}

// Waits until a non-blocking connect has finished: 0 when it succeeded,
// ETIMEDOUT when the time ran out, otherwise the connect's error.
int waitConnected(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        // A refused connect shows as writable with a pending error.
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::connect(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                        ConnectFailure* failure) {
    close();
    if (host == nullptr) {
        noteProblem(failure, ConnectProblem::badAddress, "no host given");
        return false;
    }
    const std::string target = std::string(host) + ":" + std::to_string(port);
    // inet_addr, not inet_pton: it reads 010 as octal 8, as the Windows
    // library does, so an address means the same on both.
    const in_addr_t address = ::inet_addr(host);
    // INADDR_NONE is the answer for text that is no address (a part above
    // 255); it is never sent anywhere.
    if (address == INADDR_NONE) {
        noteProblem(failure, ConnectProblem::badAddress, std::string(host) + " is no IPv4 address");
        return false;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        const int error = errno;
        noteProblem(failure, ConnectProblem::resources,
                    "cannot make a socket: " + std::generic_category().message(error));
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;

    int error = 0;
    if (!setBlocking(fd, false)) {
        error = errno;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        error = errno == EINPROGRESS || errno == EINTR ? waitConnected(fd, timeout) : errno;
    }
    if (error == 0 && !setBlocking(fd, true)) error = errno;
    if (error != 0) {
        ::close(fd);
        if (error == ETIMEDOUT) {
            noteProblem(failure, ConnectProblem::timedOut,
                        "no answer from " + target + " within " + std::to_string(timeout.count()) +
                            " ms: " + std::generic_category().message(error));
        } else {
            noteProblem(failure, problemOfConnect(error),
                        "cannot connect to " + target + ": " + std::generic_category().message(error));
        }
        return false;
    }
    shutDown_ = false;
    fd_.store(fd);
    return true;
}

TcpSocket::SendResult TcpSocket::sendAll(const uint8_t* data, std::size_t length, std::chrono::milliseconds stallLimit,
                                         std::string* failure) {
    if (data == nullptr || length == 0) {
        if (failure != nullptr) *failure = "nothing to send";
        return SendResult::failed;
    }
    std::lock_guard<std::mutex> hold(sendLock_);
    const int fd = fd_.load();
    if (fd < 0 || shutDown_) return SendResult::closed;
    // The error that ended the send: closed when our own shutdown did it.
    const auto failedWith = [&](int error) {
        if (shutDown_) return SendResult::closed;
        if (failure != nullptr) *failure = std::generic_category().message(error);
        return SendResult::failed;
    };
    // Moved on by every byte the peer takes.
    auto deadline = std::chrono::steady_clock::now() + stallLimit;
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE here instead of
        // SIGPIPE, which would end the host process. MSG_DONTWAIT: a peer that
        // stops reading fills the buffers; poll below bounds that wait, and a
        // shutdown from another thread ends it at once.
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            deadline = std::chrono::steady_clock::now() + stallLimit;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return failedWith(EPIPE);
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failedWith(errno);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return SendResult::timedOut;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) return failedWith(errno);
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
            // The next send names the error.
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0) error = EPIPE;
            return failedWith(error);
        }
    }
    return SendResult::sent;
}

long TcpSocket::receive(uint8_t* buffer, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout,
                        std::string* failure) {
    const int fd = fd_.load();
    if (fd < 0) return -1;
    if (timeout) {
        // A shutdown from another thread makes the socket readable (at its
        // end), so this wait ends with it.
        const auto deadline = std::chrono::steady_clock::now() + *timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                if (failure != nullptr) *failure = std::generic_category().message(errno);
                return -1;
            }
            if (ready == 0) return kTimedOut;
            break;
        }
    }
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n < 0 && errno == EINTR) continue;  // a host's signal is no lost link
        if (n < 0) {
            if (failure != nullptr) *failure = std::generic_category().message(errno);
            return -1;
        }
        return static_cast<long>(n);
    }
}

void TcpSocket::shutdown() {
    // Shutting down (not closing) wakes a thread blocked in recv or send and
    // keeps the descriptor number reserved until close, so the other thread
    // can never touch a descriptor reused for something else.
    shutDown_ = true;  // a send that fails from now on was ended by us
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpSocket::close() {
    shutdown();  // ends a send blocked on a peer that does not read
    std::lock_guard<std::mutex> hold(sendLock_);
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

}  // namespace tavim::platform

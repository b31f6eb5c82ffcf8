#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavim::platform {

namespace {

bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Records why a connect failed, when someone asked.
void noteFault(Failure* failure, Fault fault, std::string message) {
    if (failure != nullptr) *failure = Failure{fault, std::move(message)};
}

Fault faultOfConnect(int error) {
    switch (error) {
    case ETIMEDOUT: return Fault::timedOut;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return Fault::memory;
    default: return Fault::refused;  // ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ...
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

// One address to try: what the lookup (or inet_addr) gave.
struct Candidate {
    sockaddr_storage address{};
    socklen_t size = 0;
};

// "host:port", with brackets around an IPv6 address.
std::string nameOf(const sockaddr_storage& address, socklen_t size) {
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // "literal" + std::string temporaries.
    std::string text = address.ss_family == AF_INET6 ? "[" : "";
    text.append(host).append(address.ss_family == AF_INET6 ? "]:" : ":").append(port);
    return text;
}

// The addresses of host, in the resolver's order; none (failure set) when
// there are none.
std::vector<Candidate> candidatesOf(const char* host, uint16_t port, bool hostNames, Failure* failure) {
    std::vector<Candidate> found;
    if (!hostNames) {
        // inet_addr, not inet_pton: it reads 010 as octal 8, as the Windows
        // library does, so an address means the same on both.
        const in_addr_t address = ::inet_addr(host);
        // INADDR_NONE is the answer for text that is no address (a part above
        // 255); it is never sent anywhere.
        if (address == INADDR_NONE) {
            noteFault(failure, Fault::argument, std::string(host) + " is no IPv4 address");
            return found;
        }
        Candidate one;
        auto* to = reinterpret_cast<sockaddr_in*>(&one.address);
        to->sin_family = AF_INET;
        to->sin_port = htons(port);
        to->sin_addr.s_addr = address;
        one.size = sizeof(sockaddr_in);
        found.push_back(one);
        return found;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    // An address with a colon is an IPv6 literal: never sent to a name server.
    if (std::strchr(host, ':') != nullptr) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const int error = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
    if (error != 0) {
        const std::string why = error == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(error);
        if ((hints.ai_flags & AI_NUMERICHOST) != 0) {
            noteFault(failure, Fault::argument, std::string(host) + " is no IPv6 address: " + why);
        } else if (error == EAI_MEMORY || error == EAI_SYSTEM) {
            noteFault(failure, Fault::memory, "cannot look up " + std::string(host) + ": " + why);
        } else {
            noteFault(failure, Fault::notFound, "cannot look up " + std::string(host) + ": " + why);
        }
        return found;
    }
    for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
        if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Candidate one;
        std::memcpy(&one.address, at->ai_addr, at->ai_addrlen);
        one.size = static_cast<socklen_t>(at->ai_addrlen);
        found.push_back(one);
    }
    if (found.empty()) noteFault(failure, Fault::notFound, std::string(host) + " has no address");
    return found;
}

// Keepalive probes after keepalive of quiet, one a second. With the user
// timeout set, Linux ends the link at the first probe (or retransmission)
// that finds nothing received for that long; the timers run a little late,
// so the user timeout is keepalive + 2 s to keep the loss within
// keepalive + 3 s, for a quiet link and for data in flight alike.
bool setKeepalive(int fd, std::chrono::milliseconds keepalive) {
    if (keepalive.count() <= 0) return true;
    const int on = 1;
    const int idle = std::max(1, static_cast<int>(keepalive.count() / 1000));
    const int interval = 1;
    const int count = 3;
    const unsigned int userTimeout = static_cast<unsigned int>(keepalive.count()) + 2000;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
}

// A send error that means the peer closed or reset the link: the first send
// after a reset gives ECONNRESET, later ones EPIPE.
bool peerEnded(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED;
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::connect(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                        Failure* failure, const ConnectSettings& settings) {
    close();
    if (host == nullptr) {
        noteFault(failure, Fault::argument, "no host given");
        return false;
    }
    const std::vector<Candidate> candidates = candidatesOf(host, port, settings.hostNames, failure);
    if (candidates.empty()) return false;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& to = candidates[i];
        // A name's addresses share the limit: each one tried gets what is
        // left, and the failure of the last one tried stands.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (i > 0 && left.count() <= 0) break;
        const std::string target = settings.hostNames ? nameOf(to.address, to.size)
                                                      : std::string(host).append(":").append(std::to_string(port));
        const std::string named = settings.hostNames && std::strchr(host, ':') == nullptr
                                      ? std::string(host).append(" (").append(target).append(")")
                                      : target;
        const int fd = ::socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            const int error = errno;
            // An address family the system does not have: the next may work.
            if (error == EAFNOSUPPORT && i + 1 < candidates.size()) continue;
            noteFault(failure, Fault::memory,
                      "cannot make a socket: " + std::generic_category().message(error));
            return false;
        }
        int error = 0;
        if (!setBlocking(fd, false)) {
            error = errno;
        } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.size) != 0) {
            error = errno == EINPROGRESS || errno == EINTR ? waitConnected(fd, left) : errno;
        }
        if (error == 0 && !setBlocking(fd, true)) error = errno;
        if (error == 0 && !setKeepalive(fd, settings.keepalive)) {
            const int why = errno;
            ::close(fd);
            noteFault(failure, Fault::memory,
                      "cannot set keepalive on " + named + ": " + std::generic_category().message(why));
            return false;
        }
        if (error == 0) {
            shutDown_ = false;
            fd_.store(fd);
            return true;
        }
        ::close(fd);
        if (error == ETIMEDOUT) {
            noteFault(failure, Fault::timedOut,
                      "no answer from " + named + " within " + std::to_string(timeout.count()) +
                          " ms: " + std::generic_category().message(error));
        } else {
            noteFault(failure, faultOfConnect(error),
                      "cannot connect to " + named + ": " + std::generic_category().message(error));
        }
    }
    return false;
}

Fault TcpSocket::sendAll(const uint8_t* data, std::size_t length, std::chrono::milliseconds stallLimit,
                         std::string* failure) {
    if (data == nullptr || length == 0) {
        if (failure != nullptr) *failure = "nothing to send";
        return Fault::failed;
    }
    std::lock_guard<std::mutex> hold(sendLock_);
    const int fd = fd_.load();
    if (fd < 0 || shutDown_) return Fault::closed;
    // The error that ended the send: closed when our own shutdown did it,
    // lost when it says the peer closed or reset the link.
    const auto failedWith = [&](int error) {
        if (shutDown_) return Fault::closed;
        if (failure != nullptr) *failure = std::generic_category().message(error);
        return peerEnded(error) ? Fault::lost : Fault::failed;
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
        if (left.count() <= 0) return Fault::timedOut;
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
    return Fault::none;
}

long TcpSocket::receive(uint8_t* buffer, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout,
                        std::string* failure) {
    const int fd = fd_.load();
    if (fd < 0) return -1;
    if (timeout) {
        // Bytes already waiting are taken without the poll: a busy stream
        // then costs one system call a read.
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (failure != nullptr) *failure = std::generic_category().message(errno);
            return -1;
        }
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

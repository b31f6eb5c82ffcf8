#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/system_message.h"

namespace tavim::platform {

namespace {

// The socket handle kept in the class's integer; -1 stands for none.
SOCKET toSocket(std::intptr_t value) { return value < 0 ? INVALID_SOCKET : static_cast<SOCKET>(value); }

bool setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// Records why a connect failed, when someone asked.
void noteFault(Failure* failure, Fault fault, std::string message) {
    if (failure != nullptr) *failure = Failure{fault, std::move(message)};
}

Fault faultOfConnect(int error) {
    switch (error) {
    case WSAETIMEDOUT: return Fault::timedOut;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return Fault::memory;
    default: return Fault::refused;  // WSAECONNREFUSED, WSAENETUNREACH, WSAEHOSTUNREACH, ...
    }
}

// Waits until a non-blocking connect has finished: 0 when it succeeded,
// WSAETIMEDOUT when the time ran out, otherwise the connect's error. A
// refused connect shows in the exception set, not as writable.
int waitConnected(SOCKET s, std::chrono::milliseconds timeout) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = static_cast<long>(timeout.count() / 1000);
    limit.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // The first argument is ignored by Winsock.
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return WSAETIMEDOUT;
    if (ready < 0) return WSAGetLastError();
    if (FD_ISSET(s, &failed) != 0) {
        int error = 0;
        int size = sizeof(error);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error == 0)
            error = WSAECONNREFUSED;
        return error;
    }
    return FD_ISSET(s, &writable) != 0 ? 0 : WSAECONNREFUSED;
}

// One address to try: what the lookup (or inet_addr) gave.
struct Candidate {
    sockaddr_storage address{};
    int size = 0;
};

// "host:port", with brackets around an IPv6 address.
std::string nameOf(const sockaddr_storage& address, int size) {
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, port, sizeof port,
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
        const unsigned long address = inet_addr(host);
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
    // An address with a colon is an IPv6 literal: never sent to a name server.
    const bool literal = std::strchr(host, ':') != nullptr;
    if (literal) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // Winsock's answer is a WSA error code, for which the system has a text.
    const int error = getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
    const std::unique_ptr<addrinfo, void (WSAAPI*)(addrinfo*)> owned(list, freeaddrinfo);
    if (error != 0) {
        const std::string why = systemMessage(static_cast<DWORD>(error));
        if (literal) {
            noteFault(failure, Fault::argument, std::string(host) + " is no IPv6 address: " + why);
        } else if (error == WSA_NOT_ENOUGH_MEMORY || error == WSAENOBUFS) {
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
        one.size = static_cast<int>(at->ai_addrlen);
        found.push_back(one);
    }
    if (found.empty()) noteFault(failure, Fault::notFound, std::string(host) + " has no address");
    return found;
}

// The retransmission limit in seconds (ws2ipdef.h of newer SDKs).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

// Keepalive probes after keepalive of quiet, every 200 ms; Windows gives up
// after its fixed 10 probes, so a silent peer is lost after keepalive + 2 s,
// within keepalive + 3 s with the timers' lateness. Data in flight that is not
// acknowledged: TCP_MAXRT (whole seconds) to keepalive + 2 s rounded up; a
// system without it (it fails quietly) keeps its own retransmission limit.
bool setKeepalive(SOCKET s, std::chrono::milliseconds keepalive) {
    if (keepalive.count() <= 0) return true;
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(keepalive.count());
    values.keepaliveinterval = 200;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
        return false;
    }
    const DWORD seconds = static_cast<DWORD>((keepalive.count() + 2000 + 999) / 1000);
    setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds);
    return true;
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
        const SOCKET s = ::socket(to.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            const int error = WSAGetLastError();
            // An address family the system does not have: the next may work.
            if (error == WSAEAFNOSUPPORT && i + 1 < candidates.size()) continue;
            noteFault(failure, Fault::memory,
                      "cannot make a socket: " + systemMessage(static_cast<DWORD>(error)));
            return false;
        }
        int error = 0;
        if (!setBlocking(s, false)) {
            error = WSAGetLastError();
        } else if (::connect(s, reinterpret_cast<const sockaddr*>(&to.address), to.size) != 0) {
            error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) error = waitConnected(s, std::max(left, std::chrono::milliseconds(1)));
        }
        if (error == 0 && !setBlocking(s, true)) error = WSAGetLastError();
        if (error == 0 && !setKeepalive(s, settings.keepalive)) {
            const int why = WSAGetLastError();
            closesocket(s);
            noteFault(failure, Fault::memory,
                      "cannot set keepalive on " + named + ": " + systemMessage(static_cast<DWORD>(why)));
            return false;
        }
        if (error == 0) {
            shutDown_ = false;
            fd_.store(static_cast<std::intptr_t>(s));
            return true;
        }
        closesocket(s);
        if (error == WSAETIMEDOUT) {
            noteFault(failure, Fault::timedOut,
                      "no answer from " + named + " within " + std::to_string(timeout.count()) +
                          " ms: " + systemMessage(static_cast<DWORD>(error)));
        } else {
            noteFault(failure, faultOfConnect(error),
                      "cannot connect to " + named + ": " + systemMessage(static_cast<DWORD>(error)));
        }
    }
    return false;
}

namespace {

// How long one wait of a receive or send lasts before it looks again
// whether the socket was shut down.
constexpr long kWaitSliceMs = 100;
// The most one overlapped send carries (see sendAll).
constexpr std::size_t kSendPiece = 16 * 1024;

// A send error that means the peer closed or reset the link (Winsock's
// forms of EPIPE, ECONNRESET, ENOTCONN and ECONNABORTED).
bool peerEnded(DWORD error) {
    return error == WSAESHUTDOWN || error == WSAECONNRESET || error == WSAENOTCONN || error == WSAECONNABORTED;
}

// A manual-reset event for one overlapped send, closed on every path.
class SendEvent {
public:
    SendEvent() : event_(WSACreateEvent()) {}
    ~SendEvent() {
        if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
    }
    SendEvent(const SendEvent&) = delete;
    SendEvent& operator=(const SendEvent&) = delete;
    WSAEVENT get() const { return event_; }

private:
    WSAEVENT event_;
};

}  // namespace

Fault TcpSocket::sendAll(const uint8_t* data, std::size_t length, std::chrono::milliseconds stallLimit,
                         std::string* failure) {
    if (data == nullptr || length == 0) {
        if (failure != nullptr) *failure = "nothing to send";
        return Fault::failed;
    }
    std::lock_guard<std::mutex> hold(sendLock_);
    const SOCKET s = toSocket(fd_.load());
    if (s == INVALID_SOCKET || shutDown_) return Fault::closed;
    // The error that ended the send: closed when our own shutdown did it
    // (the cancelled send then fails with WSA_OPERATION_ABORTED), lost when
    // it says the peer closed or reset the link.
    const auto failedWith = [&](DWORD error) {
        if (shutDown_) return Fault::closed;
        if (failure != nullptr) *failure = systemMessage(error);
        return peerEnded(error) ? Fault::lost : Fault::failed;
    };
    const SendEvent done;
    if (done.get() == WSA_INVALID_EVENT) return failedWith(static_cast<DWORD>(WSAGetLastError()));
    std::size_t sent = 0;
    while (sent < length) {
        // Overlapped, so the wait for a peer that stops reading has a limit
        // of our own and shutdown (which cancels the socket's I/O) ends it
        // at once; a blocking send's SO_SNDTIMEO is not honoured everywhere.
        // An overlapped send completes only once all of its bytes are taken,
        // so it goes in pieces: a piece that does not complete within the
        // limit is a peer that took (next to) nothing for that long.
        WSAOVERLAPPED pending{};
        pending.hEvent = done.get();
        WSAResetEvent(done.get());
        const std::size_t piece = length - sent > kSendPiece ? kSendPiece : length - sent;
        WSABUF buffer{static_cast<ULONG>(piece), reinterpret_cast<char*>(const_cast<uint8_t*>(data + sent))};
        DWORD count = 0;
        DWORD flags = 0;
        const auto deadline = std::chrono::steady_clock::now() + stallLimit;
        if (WSASend(s, &buffer, 1, &count, 0, &pending, nullptr) != 0) {
            const int error = WSAGetLastError();
            if (error != WSA_IO_PENDING) return failedWith(static_cast<DWORD>(error));
            // In slices, looking at the shutdown flag too (see receive).
            bool completed = false;
            Fault ending = Fault::timedOut;
            for (;;) {
                if (shutDown_) {
                    ending = Fault::closed;
                    break;
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                const DWORD slice = static_cast<DWORD>(left.count() < kWaitSliceMs ? left.count() : kWaitSliceMs);
                if (WSAWaitForMultipleEvents(1, &pending.hEvent, TRUE, slice, FALSE) == WSA_WAIT_EVENT_0) {
                    completed = true;
                    break;
                }
            }
            if (!completed) {
                // Cancel, and wait for the cancel, so the overlapped record
                // is not left in use.
                CancelIoEx(reinterpret_cast<HANDLE>(s), &pending);
                WSAGetOverlappedResult(s, &pending, &count, TRUE, &flags);
                return ending;
            }
        }
        if (!WSAGetOverlappedResult(s, &pending, &count, FALSE, &flags)) {
            return failedWith(static_cast<DWORD>(WSAGetLastError()));
        }
        if (count == 0) return failedWith(WSAECONNRESET);
        sent += count;
    }
    return Fault::none;
}

long TcpSocket::receive(uint8_t* buffer, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout,
                        std::string* failure) {
    const SOCKET s = toSocket(fd_.load());
    if (s == INVALID_SOCKET) return -1;
    // The wait is made in slices that look at the shutdown flag as well: a
    // blocked recv is not woken by a shutdown or cancel from another thread
    // on every Winsock (Wine's, for one), a select slice always ends.
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (shutDown_) return -1;
        auto slice = std::chrono::milliseconds(kWaitSliceMs);
        // The last slice; with the time already up it waits not at all but
        // still looks, as poll does: bytes that are here are taken, never
        // reported as a time-out (an idle pass that falls due late would cut
        // a message whose rest has come).
        bool last = false;
        if (timeout) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= slice) {
                slice = std::max(left, std::chrono::milliseconds(0));
                last = true;
            }
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval limit;
        limit.tv_sec = static_cast<long>(slice.count() / 1000);
        limit.tv_usec = static_cast<long>((slice.count() % 1000) * 1000);
        const int ready = select(0, &readable, nullptr, nullptr, &limit);
        if (ready < 0) {
            if (failure != nullptr) *failure = systemMessage(static_cast<DWORD>(WSAGetLastError()));
            return -1;
        }
        if (ready > 0) break;
        if (last) return kTimedOut;
    }
    if (shutDown_) return -1;
    const int room = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
    const int n = ::recv(s, reinterpret_cast<char*>(buffer), room, 0);
    if (n < 0) {
        if (failure != nullptr) *failure = systemMessage(static_cast<DWORD>(WSAGetLastError()));
        return -1;
    }
    return static_cast<long>(n);
}

void TcpSocket::shutdown() {
    // As on POSIX, the handle stays reserved until close, so it is never
    // reused under another thread. Winsock does not promise that shutdown
    // wakes a thread blocked in recv or send; cancelling the socket's I/O
    // does (the call fails with WSA_OPERATION_ABORTED).
    shutDown_ = true;
    const SOCKET s = toSocket(fd_.load());
    if (s == INVALID_SOCKET) return;
    ::shutdown(s, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void TcpSocket::close() {
    shutdown();
    std::lock_guard<std::mutex> hold(sendLock_);
    const SOCKET s = toSocket(fd_.exchange(-1));
    if (s != INVALID_SOCKET) closesocket(s);
}

}  // namespace tavim::platform

#include "platform/sockets.h"

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <utility>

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
void noteProblem(ConnectFailure* failure, ConnectProblem problem, std::string message) {
    if (failure != nullptr) *failure = ConnectFailure{problem, std::move(message)};
}

ConnectProblem problemOfConnect(int error) {
    switch (error) {
    case WSAETIMEDOUT: return ConnectProblem::timedOut;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return ConnectProblem::resources;
    default: return ConnectProblem::refused;  // WSAECONNREFUSED, WSAENETUNREACH, WSAEHOSTUNREACH, ...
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
    const unsigned long address = inet_addr(host);
    if (address == INADDR_NONE) {
        noteProblem(failure, ConnectProblem::badAddress, std::string(host) + " is no IPv4 address");
        return false;
    }

    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        noteProblem(failure, ConnectProblem::resources,
                    "cannot make a socket: " + systemMessage(static_cast<DWORD>(error)));
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;

    int error = 0;
    if (!setBlocking(s, false)) {
        error = WSAGetLastError();
    } else if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) error = waitConnected(s, timeout);
    }
    if (error == 0 && !setBlocking(s, true)) error = WSAGetLastError();
    if (error != 0) {
        closesocket(s);
        if (error == WSAETIMEDOUT) {
            noteProblem(failure, ConnectProblem::timedOut,
                        "no answer from " + target + " within " + std::to_string(timeout.count()) +
                            " ms: " + systemMessage(static_cast<DWORD>(error)));
        } else {
            noteProblem(failure, problemOfConnect(error),
                        "cannot connect to " + target + ": " + systemMessage(static_cast<DWORD>(error)));
        }
        return false;
    }
    fd_.store(static_cast<std::intptr_t>(s));
    return true;
}

TcpSocket::SendResult TcpSocket::sendAll(const uint8_t* data, std::size_t length, std::chrono::milliseconds timeout) {
    if (data == nullptr || length == 0) return SendResult::failed;
    std::lock_guard<std::mutex> hold(sendLock_);
    const SOCKET s = toSocket(fd_.load());
    if (s == INVALID_SOCKET) return SendResult::failed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < length) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return SendResult::timedOut;
        // A blocking send waits until Winsock has taken every byte; the send
        // time-out bounds that wait for a peer that stops reading. After a
        // time-out the socket's state is undefined, which the caller treats
        // as a lost link anyway.
        const DWORD limit = static_cast<DWORD>(left.count());
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
        const std::size_t piece = length - sent > 0x40000000 ? 0x40000000 : length - sent;
        const int n = ::send(s, reinterpret_cast<const char*>(data + sent), static_cast<int>(piece), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        return n < 0 && WSAGetLastError() == WSAETIMEDOUT ? SendResult::timedOut : SendResult::failed;
    }
    return SendResult::sent;
}

long TcpSocket::receive(uint8_t* buffer, std::size_t capacity, std::optional<std::chrono::milliseconds> timeout) {
    const SOCKET s = toSocket(fd_.load());
    if (s == INVALID_SOCKET) return -1;
    if (timeout) {
        // A shutdown from another thread makes the socket readable (at its
        // end), so this wait ends with it.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        const long long ms = timeout->count() > 0 ? timeout->count() : 0;
        timeval limit;
        limit.tv_sec = static_cast<long>(ms / 1000);
        limit.tv_usec = static_cast<long>((ms % 1000) * 1000);
        const int ready = select(0, &readable, nullptr, nullptr, &limit);
        if (ready < 0) return -1;
        if (ready == 0) return kTimedOut;
    }
    const int room = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
    const int n = ::recv(s, reinterpret_cast<char*>(buffer), room, 0);
    return n < 0 ? -1 : static_cast<long>(n);
}

void TcpSocket::shutdown() {
    // As on POSIX, the handle stays reserved until close, so it is never
    // reused under another thread. Winsock does not promise that shutdown
    // wakes a thread blocked in recv or send; cancelling the socket's I/O
    // does (the call fails with WSA_OPERATION_ABORTED).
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

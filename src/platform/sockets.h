#pragma once
// TCP client sockets for the TCP/IP transport.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fault.h"

namespace tavim::platform {

// How TcpSocket::connect reads its host and sets up the link.
struct ConnectSettings {
    // Take a host name (resolved here, each address it has tried in turn
    // within the connect's limit) or an IPv6 address, with a zone such as
    // "fe80::1%eth0" where it has one, besides dotted IPv4.
    bool hostNames = false;
    // A peer that stops answering is a failed link within keepalive + 3 s,
    // whether the link is quiet (keepalive probes) or has data in flight
    // (the retransmission limit); 0 leaves the system's defaults.
    std::chrono::milliseconds keepalive{0};
};

// One TCP connection to an IPv4 or IPv6 peer. Owns its socket; the destructor closes it.
//
// Threads: one thread may wait in receive while others call sendAll and
// shutdown. close must not run while a receive is in progress: end the
// receive with shutdown, wait for the receiving thread, then close.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to host, a dotted IPv4 address read as inet_addr reads it (a
    // part written with a leading 0 is octal, with 0x hexadecimal), or with
    // settings.hostNames a name or an IPv6 address, on port. Gives up after
    // timeout (a name's lookup comes before and is not counted). Returns false
    // when the text gives no address, the name does not resolve, the peer
    // refuses, or nothing answers in time; the socket is then closed. The
    // connected socket is blocking. failure, when given, says why a connect
    // failed: argument (the text gives no address), notFound (the name does
    // not resolve), refused (the peer refused, or the link failed another
    // way), timedOut, or memory (no socket could be made).
    bool connect(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                 Failure* failure = nullptr, const ConnectSettings& settings = {});

    bool isOpen() const { return fd_.load() >= 0; }

    // Sends every byte, going on after a partial send. Gives up once the peer
    // has taken nothing for stallLimit: a peer that reads slowly but steadily
    // is waited for however long the whole takes. Results: `none` when every
    // byte went out; `timedOut` then (part of the bytes may have gone out);
    // `closed` when shutdown or close ended the send, or the socket is not
    // open; `lost` when the peer closed or reset the link (the receive side
    // meets that end too), and `failed` when nothing was given or the link
    // failed another way, each with the system's own message in *failure
    // when given ("Connection reset by peer").
    Fault sendAll(const uint8_t* data, std::size_t length, std::chrono::milliseconds stallLimit,
                       std::string* failure = nullptr);

    static constexpr long kTimedOut = -2;

    // Waits for bytes, up to timeout when one is given. Returns the count
    // received (> 0), 0 when the peer closed the stream, kTimedOut when the
    // time ran out, -1 on an error, after shutdown, or when closed. failure,
    // when given, gets the system's message for an error ("Connection reset
    // by peer"), and is left alone otherwise.
    long receive(uint8_t* buffer, std::size_t capacity,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt, std::string* failure = nullptr);

    // Ends a receive or send in progress on another thread at once; later
    // ones fail. Safe from any thread while the socket exists.
    void shutdown();

    // Releases the socket; waits for a send in progress to return.
    void close();

private:
    std::atomic<std::intptr_t> fd_{-1};  // the socket (a descriptor, or a Winsock handle); -1 none
    std::atomic<bool> shutDown_{false};  // shutdown was called: waits in progress end
    std::mutex sendLock_;  // a send never races the release of its socket
};

}  // namespace tavim::platform

#pragma once
// The plain code the delivery engine is measured against, with nothing of the
// library in it:
//  - PlainFramingReader: one thread, blocking recv into 64 KiB, messages cut
//    by their TLV lengths in place (no copy, no parse, no thread hop);
//  - AsioFramingReader: one io_context thread, async_read_some into 64 KiB,
//    the same in-place framing (only where standalone asio is installed);
//  - plainRoundTrip: send, then blocking recv until one message is whole, on
//    the caller's thread; rawTermiosRoundTrip the same on a raw-mode pty fd;
//  - RawTermiosFramingReader: one thread, blocking read of a raw-mode pty fd
//    into 64 KiB, each line cut in place and its hex digits decoded.
// Each reader reads the message's number at a fixed offset, as the library's
// callbacks in the benchmark do, so order and loss are checked on both sides.

#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if TAVIM_BENCH_ASIO
#include <asio.hpp>
#endif

#include "handle_support.h"

namespace tavim::bench {

// A notification of exactly `size` bytes (at least 20): C0 03, C1 01, C2 20,
// C3 00, then one payload element whose first 4 bytes are n.
inline std::size_t payloadOffset(std::size_t size) { return size - 12 <= 2 + 127 ? 14 : 16; }
inline void appendSized(Bytes& to, std::size_t size, uint32_t n) {
    const uint8_t head[] = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4};
    to.insert(to.end(), std::begin(head), std::end(head));
    const std::size_t offset = payloadOffset(size);
    const std::size_t payload = size - offset;
    if (offset == 14) {
        to.push_back(static_cast<uint8_t>(payload));
    } else {
        to.push_back(0x82);
        to.push_back(static_cast<uint8_t>(payload >> 8));
        to.push_back(static_cast<uint8_t>(payload));
    }
    const std::size_t start = to.size();
    to.resize(start + payload, 0x5A);
    to[start] = static_cast<uint8_t>(n >> 24);
    to[start + 1] = static_cast<uint8_t>(n >> 16);
    to[start + 2] = static_cast<uint8_t>(n >> 8);
    to[start + 3] = static_cast<uint8_t>(n);
}
inline Bytes sizedStream(std::size_t size, uint32_t first, uint32_t count) {
    Bytes all;
    all.reserve(size * count);
    for (uint32_t i = 0; i < count; ++i) appendSized(all, size, first + i);
    return all;
}

// Cuts every whole message at the front of buffer[0..held), in place, and
// moves the unfinished rest to the front. Returns the bytes kept.
inline std::size_t cutInPlace(uint8_t* buffer, std::size_t held, std::size_t size, Arrivals& arrivals) {
    const std::size_t offset = payloadOffset(size);
    std::size_t start = 0;
    for (;;) {
        const std::size_t length = plainFrameLength(buffer + start, held - start);
        if (length == 0) break;
        arrivals.arrived(length == size ? numberIn(buffer + start + offset) : 0xFFFFFFFFu);
        start += length;
    }
    if (start > 0 && start < held) std::memmove(buffer, buffer + start, held - start);
    return held - start;
}

class PlainFramingReader {
public:
    PlainFramingReader(int fd, std::size_t size, Arrivals& arrivals)
        : size_(size), arrivals_(arrivals),
          receiver_(fd, [this](uint8_t* buffer, std::size_t held) { return cutInPlace(buffer, held, size_, arrivals_); }) {}

private:
    const std::size_t size_;
    Arrivals& arrivals_;
    PlainRecvThread receiver_;  // last: its thread uses the members above
};

#if TAVIM_BENCH_ASIO
class AsioFramingReader {
public:
    AsioFramingReader(int fd, std::size_t size, Arrivals& arrivals)
        : socket_(context_, asio::ip::tcp::v4(), ::dup(fd)), size_(size), arrivals_(arrivals), buffer_(64 * 1024) {
        readSome();
        thread_ = std::thread([this] { context_.run(); });
    }
    ~AsioFramingReader() {
        asio::post(context_, [this] {
            asio::error_code ignored;
            socket_.shutdown(asio::socket_base::shutdown_both, ignored);
            socket_.close(ignored);
        });
        thread_.join();
    }

private:
    void readSome() {
        socket_.async_read_some(asio::buffer(buffer_.data() + held_, buffer_.size() - held_),
                                [this](const asio::error_code& error, std::size_t n) {
                                    if (error || n == 0) return;
                                    held_ = cutInPlace(buffer_.data(), held_ + n, size_, arrivals_);
                                    readSome();
                                });
    }
    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    const std::size_t size_;
    Arrivals& arrivals_;
    std::vector<uint8_t> buffer_;
    std::size_t held_ = 0;
    std::thread thread_;
};
#endif

// One thread, blocking read (VTIME: a tenth of a second at most, so it can
// stop) of a raw-mode pty fd into 64 KiB; each line cut in place and its hex
// digits decoded on the stack, the number read from the bytes.
class RawTermiosFramingReader {
public:
    RawTermiosFramingReader(int fd, std::size_t size, Arrivals& arrivals) : fd_(fd), size_(size), arrivals_(arrivals) {
        termios t{};
        ::tcgetattr(fd_, &t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 1;
        ::tcsetattr(fd_, TCSANOW, &t);
        thread_ = std::thread([this] { run(); });
    }
    ~RawTermiosFramingReader() {
        stop_ = true;
        thread_.join();
    }

private:
    static uint8_t nibble(uint8_t c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }
    void cut(const uint8_t* line, std::size_t length) {
        uint8_t bytes[2048];
        const std::size_t n = length / 2;
        if (n != size_ || n > sizeof bytes) {
            arrivals_.arrived(0xFFFFFFFFu);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(nibble(line[2 * i]) << 4 | nibble(line[2 * i + 1]));
        arrivals_.arrived(numberIn(bytes + payloadOffset(size_)));
    }
    void run() {
        std::vector<uint8_t> buffer(64 * 1024);
        std::size_t held = 0;
        while (!stop_) {
            const ssize_t got = ::read(fd_, buffer.data() + held, buffer.size() - held);
            if (got <= 0) continue;
            held += static_cast<std::size_t>(got);
            std::size_t start = 0;
            while (const void* end = std::memchr(buffer.data() + start, '\n', held - start)) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const uint8_t*>(end) - buffer.data());
                cut(buffer.data() + start, at - start);
                start = at + 1;
            }
            if (start > 0 && start < held) std::memmove(buffer.data(), buffer.data() + start, held - start);
            held -= start;
        }
    }
    const int fd_;
    const std::size_t size_;
    Arrivals& arrivals_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// send, then blocking recv until one whole message is in. False on a broken link.
inline bool plainRoundTrip(int fd, const Bytes& request, uint8_t* buffer, std::size_t capacity) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::size_t held = 0;
    while (held < capacity) {
        const ssize_t n = ::recv(fd, buffer + held, capacity - held, 0);
        if (n <= 0) return false;
        held += static_cast<std::size_t>(n);
        if (plainFrameLength(buffer, held) != 0) return true;
    }
    return false;
}

// A blocking raw-mode fd on a pty path (VMIN 1: read returns what is there).
inline int openRawTermios(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// write the line, then blocking read until its end came back.
inline bool rawTermiosRoundTrip(int fd, const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
    }
}

}  // namespace tavim::bench

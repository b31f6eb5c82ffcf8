#pragma once
// What the handle interface's benchmarks share: numbered messages, a plain
// reader that frames and parses a TCP stream on its own thread (the baseline
// the library is measured against), checks that a stream arrives whole and in
// order, and echo peers for round trips.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <tavim/devices.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/loopback_peer.h"
#include "../tests/support/thread_count.h"
#include "echo_pty.h"

namespace tavim::bench {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A notification whose 4-byte payload is n: C0 03, C1 01, C2 20, C3 00, C4.
constexpr std::size_t kMessageSize = 18;
inline void appendNumbered(Bytes& to, uint32_t n) {
    const uint8_t m[] = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4, 0x04,
                         static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    to.insert(to.end(), std::begin(m), std::end(m));
}
inline Bytes numberedStream(uint32_t first, uint32_t count) {
    Bytes all;
    all.reserve(count * kMessageSize);
    for (uint32_t i = 0; i < count; ++i) appendNumbered(all, first + i);
    return all;
}
inline uint32_t numberIn(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
inline double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

using tavim::test::threadCount;

// One stream's arrivals, counted on the thread that receives them: the
// numbers must come as first, first + 1, ... The waiter is woken once the
// count reaches its target (not per message).
class Arrivals {
public:
    explicit Arrivals(uint32_t first = 0) : first_(first) {}

    void arrived(uint32_t n) {
        if (n != first_ + next_) ++faults_;
        ++next_;
        if (next_ >= target_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = next_;
            reached_.notify_all();
        }
    }
    // The count to wake the waiter at; set before the bytes go out.
    void expect(uint64_t target) { target_.store(target, std::memory_order_release); }
    bool waitFor(uint64_t target, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> hold(lock_);
        return reached_.wait_for(hold, limit, [&] { return done_ >= target; });
    }
    // Read once the waiter saw the target (the lock orders it).
    uint64_t faults() {
        std::lock_guard<std::mutex> hold(lock_);
        return faults_;
    }

    static void onMessage(tavim_device*, const TAVIMMessageRecord* m, void* user) {
        auto& self = *static_cast<Arrivals*>(user);
        self.arrived(m->data != nullptr && m->dataLength == 4 ? numberIn(m->data) : 0xFFFFFFFFu);
    }

private:
    const uint32_t first_;
    uint64_t next_ = 0;
    uint64_t faults_ = 0;
    std::atomic<uint64_t> target_{UINT64_MAX};
    std::mutex lock_;
    std::condition_variable reached_;
    uint64_t done_ = 0;
};

// The length of the TLV message at the front of p[0..n), 0 while it is
// unfinished: elements follow each other until a payload element (C4 or E0)
// ends the message or the next C0 begins one.
inline std::size_t plainFrameLength(const uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    for (;;) {
        if (at + 2 > n) return 0;
        const uint8_t tag = p[at];
        std::size_t length = p[at + 1];
        std::size_t head = 2;
        if (length >= 0x80) {
            const std::size_t k = length & 0x7F;
            if (at + 2 + k > n) return 0;
            length = 0;
            for (std::size_t j = 0; j < k; ++j) length = length << 8 | p[at + 2 + j];
            head += k;
        }
        const std::size_t end = at + head + length;
        if (end > n) return 0;
        if (tag == 0xC4 || tag == 0xE0) return end;
        if (end == n) return 0;
        if (p[end] == 0xC0) return end;
        at = end;
    }
}

// The payload's number of a framed message by a plain walk over its elements.
inline uint32_t plainPayloadNumber(const uint8_t* p, std::size_t n) {
    for (std::size_t at = 0; at + 2 <= n;) {
        const uint8_t tag = p[at];
        const std::size_t length = p[at + 1];  // short form: the messages here have no long one
        if (tag == 0xC4 && length == 4 && at + 6 <= n) return numberIn(p + at + 2);
        at += 2 + length;
    }
    return 0xFFFFFFFFu;
}

// The plain receive loop of the baseline readers, on a thread of its own:
// blocking recv into 64 KiB, then cut(buffer, held) takes the whole messages
// at the front and returns how many bytes it kept there (the unfinished
// rest, moved to the front). Ends with the stream; the destructor shuts the
// socket to end it.
class PlainRecvThread {
public:
    using Cut = std::function<std::size_t(uint8_t* buffer, std::size_t held)>;
    PlainRecvThread(int fd, Cut cut) : fd_(fd), cut_(std::move(cut)) { thread_ = std::thread([this] { run(); }); }
    ~PlainRecvThread() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    PlainRecvThread(const PlainRecvThread&) = delete;
    PlainRecvThread& operator=(const PlainRecvThread&) = delete;

private:
    void run() {
        std::vector<uint8_t> buffer(64 * 1024);
        std::size_t held = 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data() + held, buffer.size() - held, 0);
            if (n <= 0) return;
            held = cut_(buffer.data(), held + static_cast<std::size_t>(n));
        }
    }
    const int fd_;
    const Cut cut_;
    std::thread thread_;
};

// A plain blocking-socket reader on its own thread: recv into a buffer, cut
// the messages by their element lengths, parse each (with the library's
// CreateTAVIMMessageFromBytes, or a plain walk) and count its number.
class PlainReader {
public:
    enum class Parse { library, plainLoop };
    PlainReader(int fd, Parse parse, Arrivals& arrivals)
        : parse_(parse), arrivals_(arrivals),
          receiver_(fd, [this](uint8_t* buffer, std::size_t held) { return cut(buffer, held); }) {}

private:
    std::size_t cut(uint8_t* buffer, std::size_t held) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t length = plainFrameLength(buffer + start, held - start);
            if (length == 0) break;
            const uint8_t* frame = buffer + start;
            if (parse_ == Parse::library) {
                TAVIMMessageRecord* record = CreateTAVIMMessageFromBytes(frame, static_cast<int32_t>(length));
                arrivals_.arrived(record != nullptr && record->data != nullptr && record->dataLength == 4
                                      ? numberIn(record->data)
                                      : 0xFFFFFFFFu);
                ReleaseTAVIMMessage(record);
            } else {
                arrivals_.arrived(plainPayloadNumber(frame, length));
            }
            start += length;
        }
        std::memmove(buffer, buffer + start, held - start);
        return held - start;
    }

    const Parse parse_;
    Arrivals& arrivals_;
    PlainRecvThread receiver_;  // last: its thread uses the members above
};

// Writes every stream to its peer (peers[d]->fd()) from this one thread, to
// whichever peer has room; eachRound() runs once a round (to sample on the
// way). False on a broken link or once limit has passed.
template <class Peers, class EachRound>
bool sendStreams(const Peers& peers, const std::vector<Bytes>& streams, std::chrono::seconds limit,
                 EachRound eachRound) {
    std::vector<std::size_t> sent(peers.size(), 0);
    const auto deadline = Clock::now() + limit;
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (;;) {
        waiting.clear();
        which.clear();
        for (std::size_t d = 0; d < peers.size(); ++d) {
            if (sent[d] < streams[d].size()) {
                waiting.push_back({peers[d]->fd(), POLLOUT, 0});
                which.push_back(d);
            }
        }
        if (waiting.empty()) return true;
        if (Clock::now() > deadline) return false;
        if (::poll(waiting.data(), waiting.size(), 1000) < 0 && errno != EINTR) return false;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if ((waiting[i].revents & (POLLERR | POLLHUP)) != 0) return false;
            if ((waiting[i].revents & POLLOUT) == 0) continue;
            const std::size_t d = which[i];
            const ssize_t n = ::send(peers[d]->fd(), streams[d].data() + sent[d], streams[d].size() - sent[d],
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[d] += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        }
        eachRound();
    }
}

// Writes batches to a peer from a thread of its own, so the thread that
// measures only waits (or, in queue mode, receives). The thread starts with
// the sender, before anything is counted.
class BatchSender {
public:
    BatchSender() : thread_([this] { run(); }) {}
    ~BatchSender() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    BatchSender(const BatchSender&) = delete;
    BatchSender& operator=(const BatchSender&) = delete;
    void send(const test::PeerLink& peer, const Bytes& batch) {
        std::lock_guard<std::mutex> hold(lock_);
        peer_ = &peer;
        batch_ = &batch;
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return stop_ || batch_ != nullptr; });
            if (stop_) return;
            const Bytes* batch = std::exchange(batch_, nullptr);
            const test::PeerLink* peer = peer_;
            hold.unlock();
            peer->send(*batch);
            hold.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    const test::PeerLink* peer_ = nullptr;
    const Bytes* batch_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

// A plain client socket connected to 127.0.0.1:port (default options, as the
// library's own).
inline test::PeerLink connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return test::PeerLink();
    }
    return test::PeerLink(fd);
}

// A TCP peer on its own thread that sends every byte straight back.
class EchoPeer {
public:
    EchoPeer() {
        thread_ = std::thread([this] {
            test::PeerLink link = listener_.accept();
            uint8_t buffer[4096];
            while (!stop_ && link.valid()) {
                pollfd p{link.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(link.fd(), buffer, sizeof(buffer), 0);
                if (n <= 0 || !link.send(buffer, static_cast<std::size_t>(n))) break;
            }
        });
    }
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }
    std::string address() const { return listener_.address(); }

private:
    test::LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Notes when each arrival came (on the thread that has it) and wakes a
// waiter, for round trips: the time runs until the callback has the reply,
// not until the waiter woke.
class Latch {
public:
    void arrive() {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> hold(lock_);
        ++count_;
        last_ = now;
        changed_.notify_all();
    }
    // Waits for an arrival after the first `seen`; its time in *at.
    bool waitPast(uint64_t seen, Clock::time_point* at, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!changed_.wait_for(hold, limit, [&] { return count_ > seen; })) return false;
        *at = last_;
        return true;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    static void onMessage(tavim_device*, const TAVIMMessageRecord*, void* user) { static_cast<Latch*>(user)->arrive(); }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
    Clock::time_point last_;
};

// A thread that sleeps until it is handed something and then arrives at a
// latch: one wake-up of another thread, the least that one reader and one
// delivery thread per device add to a round trip.
class Handoff {
public:
    explicit Handoff(Latch& latch) : latch_(latch), thread_([this] { run(); }) {}
    ~Handoff() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void hand() {
        std::lock_guard<std::mutex> hold(lock_);
        ++handed_;
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        uint64_t done = 0;
        for (;;) {
            wake_.wait(hold, [&] { return stop_ || handed_ > done; });
            if (stop_) return;
            done = handed_;
            hold.unlock();
            latch_.arrive();
            hold.lock();
        }
    }
    Latch& latch_;
    std::mutex lock_;
    std::condition_variable wake_;
    uint64_t handed_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tavim::bench

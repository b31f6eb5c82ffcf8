// The delivery engine's table in one run: every figure of the handle
// interface against plain code measured in the same process, 3 rounds each
// (each benchmark runs 3 iterations, one per round; each round runs the
// library and its anchors in turns, so a change in the machine's load hits
// both). The anchors are in engine_anchors.h. Rows:
//  - TCP 64 B and 1 KiB messages per second into a data callback (and, for
//    the record, a message callback and an inline data callback), and 64 B
//    through tavim_receive, each divided by the plain framing reader's (and
//    the asio reader's);
//  - serial (pty) 64 B messages per second into a data callback (and inline,
//    and through tavim_receive) divided by a raw termios reader's;
//  - TCP and serial (pty) round trip p50 with callbacks, in queue mode and
//    with inline callbacks, divided by the plain round trip / raw termios;
//  - allocations per received message and bytes the library copied per
//    received byte (library_counters.h), callbacks, queue mode (and inline);
//  - 1,000 TCP devices streaming at once: aggregate messages per second
//    divided by that of 1,000 plain framing readers;
//  - TCP 64 B messages per second into a data callback with the process-wide
//    capture on, divided by the same device's rate with it off (turns of
//    each; a fresh pcapng file in /tmp per capture turn), and the share of
//    the messages the file holds (the rest were dropped and counted).
// bench/engine-table.sh builds it in Release and runs it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "engine_anchors.h"
#include "engine_table.h"
#include "library_counters.h"

namespace {

using namespace tavim::bench;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

const char* const kAsioMissing = "skipped: standalone asio (libasio-dev) not installed";

// What the library's callbacks count into: the message size tells where the
// number is.
struct Counted {
    explicit Counted(std::size_t messageSize, uint32_t first = 0) : size(messageSize), arrivals(first) {}
    std::size_t size;
    Arrivals arrivals;
    static void onData(tavim_device*, const uint8_t* bytes, int length, void* user) {
        auto& self = *static_cast<Counted*>(user);
        self.arrivals.arrived(static_cast<std::size_t>(length) == self.size
                                  ? numberIn(bytes + payloadOffset(self.size))
                                  : 0xFFFFFFFFu);
    }
    static void onMessage(tavim_device*, const TAVIMMessageRecord* m, void* user) {
        auto& self = *static_cast<Counted*>(user);
        self.arrivals.arrived(m->data != nullptr && m->dataLength >= 4 ? numberIn(m->data) : 0xFFFFFFFFu);
    }
};

const tavim_events kDataEvents = {&Counted::onData, nullptr, nullptr, nullptr};
const tavim_events kMessageEvents = {nullptr, &Counted::onMessage, nullptr, nullptr};

// One library device on a loopback peer; events NULL: queue mode.
struct Device {
    LoopbackListener listener;
    PeerLink peer;
    tavim_device* device = nullptr;
    bool open(const tavim_events* events, void* user, int flags = 0) {
        tavim_open_options options;
        tavim_open_options_init(&options);
        options.flags = flags;
        if (tavim_open_ex(listener.address().c_str(), &options, events, user, &device) != TAVIM_OK) return false;
        peer = listener.accept();
        return peer.valid();
    }
    bool openInline(const tavim_events* events, void* user) { return open(events, user, TAVIM_OPEN_INLINE); }
    ~Device() {
        if (device != nullptr) tavim_close(device);
    }
};

// A connected pair of loopback sockets for an anchor: it reads client.
struct Pair {
    LoopbackListener listener;
    PeerLink client, peer;
    bool open() {
        client = connectTo(listener.port());
        peer = listener.accept();
        return client.valid() && peer.valid();
    }
};

// One contender of a rate turn: where its bytes go, and how the turn waits.
struct Contender {
    const PeerLink* peer;
    Arrivals* arrivals;           // counted by a callback or a reader
    tavim_device* queue = nullptr;  // queue mode: this thread receives and counts
    std::size_t size = 0;
    uint64_t target = 0;
    double seconds = 0;
};

// One batch through a contender; false when messages are missing.
bool turn(BatchSender& sender, Contender& c, const Bytes& batch, uint32_t count) {
    c.target += count;
    c.arrivals->expect(c.target);
    const auto start = Clock::now();
    sender.send(*c.peer, batch);
    if (c.queue == nullptr) {
        if (!c.arrivals->waitFor(c.target)) return false;
    } else {
        uint8_t buffer[2048];
        const std::size_t offset = payloadOffset(c.size);
        for (uint32_t i = 0; i < count; ++i) {
            int length = 0;
            if (tavim_receive(c.queue, 5000, buffer, sizeof buffer, &length) != TAVIM_OK) return false;
            c.arrivals->arrived(static_cast<std::size_t>(length) == c.size ? numberIn(buffer + offset) : 0xFFFFFFFFu);
        }
    }
    c.seconds += secondsSince(start);
    return true;
}

// Runs `turns` batches through every contender in turns; the rate of each
// in messages per second (0 when one failed).
std::vector<double> rates(BatchSender& sender, std::vector<Contender>& all, std::size_t size, uint32_t count, int turns,
                          uint32_t& next) {
    for (Contender& c : all) c.seconds = 0;
    for (int t = 0; t < turns; ++t) {
        const Bytes batch = sizedStream(size, next, count);
        next += count;
        for (Contender& c : all) {
            if (!turn(sender, c, batch, count)) return {};
        }
    }
    std::vector<double> out;
    for (Contender& c : all) out.push_back(c.arrivals->faults() == 0 ? turns * double(count) / c.seconds : 0);
    return out;
}

void TcpRate64(benchmark::State& state) {
    constexpr std::size_t kSize = 64;
    Counted data(kSize), message(kSize), queue(kSize), inlined(kSize);
    Arrivals plain, asio;
    Device dataDevice, messageDevice, queueDevice, inlineDevice;
    Pair plainPair, asioPair;
    if (!dataDevice.open(&kDataEvents, &data) || !messageDevice.open(&kMessageEvents, &message) ||
        !queueDevice.open(nullptr, nullptr) || !inlineDevice.openInline(&kDataEvents, &inlined) || !plainPair.open() ||
        !asioPair.open()) {
        state.SkipWithError(tavim_last_error());
        return;
    }
    PlainFramingReader plainReader(plainPair.client.fd(), kSize, plain);
    std::vector<Contender> all = {{&dataDevice.peer, &data.arrivals},
                                  {&messageDevice.peer, &message.arrivals},
                                  {&queueDevice.peer, &queue.arrivals, queueDevice.device, kSize},
                                  {&plainPair.peer, &plain},
                                  {&inlineDevice.peer, &inlined.arrivals}};
#if TAVIM_BENCH_ASIO
    AsioFramingReader asioReader(asioPair.client.fd(), kSize, asio);
    all.push_back({&asioPair.peer, &asio});
#endif
    BatchSender sender;
    uint32_t next = 0;
    rates(sender, all, kSize, 20000, 1, next);  // warm-up
    for (auto _ : state) {
        const std::vector<double> r = rates(sender, all, kSize, 50000, 4, next);
        if (r.empty() || std::find(r.begin(), r.end(), 0.0) != r.end()) {
            state.SkipWithError("messages missing, lost, doubled or out of order");
            return;
        }
        auto& table = EngineTable::get();
        table.add("TCP 64 B msgs/s, data callback / plain framing reader", ">= 0.5", true, 0.5, r[0] / r[3]);
        table.add("TCP 64 B msgs/s, message callback / plain framing reader", "(record)", true, 0, r[1] / r[3]);
        table.add("TCP 64 B msgs/s, inline data callback / plain framing reader", "(record)", true, 0, r[4] / r[3]);
        if (r.size() > 5) {
            table.add("TCP 64 B msgs/s, data callback / asio reader", ">= 1.0", true, 1.0, r[0] / r[5]);
            table.add("TCP 64 B msgs/s, message callback / asio reader", "(record)", true, 0, r[1] / r[5]);
        } else {
            table.skip("TCP 64 B msgs/s, data callback / asio reader", ">= 1.0", true, 1.0, kAsioMissing);
        }
        table.add("TCP 64 B msgs/s, tavim_receive / plain framing reader", ">= 0.3", true, 0.3, r[2] / r[3]);
        state.counters["plain_per_s"] = r[3];
        state.counters["data_per_s"] = r[0];
    }
}

void TcpRate1K(benchmark::State& state) {
    constexpr std::size_t kSize = 1024;
    Counted data(kSize);
    Arrivals plain;
    Device dataDevice;
    Pair plainPair;
    if (!dataDevice.open(&kDataEvents, &data) || !plainPair.open()) {
        state.SkipWithError(tavim_last_error());
        return;
    }
    PlainFramingReader plainReader(plainPair.client.fd(), kSize, plain);
    std::vector<Contender> all = {{&dataDevice.peer, &data.arrivals}, {&plainPair.peer, &plain}};
    BatchSender sender;
    uint32_t next = 0;
    rates(sender, all, kSize, 5000, 1, next);
    for (auto _ : state) {
        const std::vector<double> r = rates(sender, all, kSize, 10000, 4, next);
        if (r.empty() || r[0] == 0 || r[1] == 0) {
            state.SkipWithError("messages missing, lost, doubled or out of order");
            return;
        }
        EngineTable::get().add("TCP 1 KiB msgs/s, data callback / plain framing reader", ">= 0.8", true, 0.8,
                               r[0] / r[1]);
        state.counters["plain_per_s"] = r[1];
        state.counters["data_per_s"] = r[0];
    }
}

// Notes the moment a reply reached the callback, for round trips.
void latchData(tavim_device*, const uint8_t*, int, void* user) { static_cast<Latch*>(user)->arrive(); }
const tavim_events kLatchEvents = {&latchData, nullptr, nullptr, nullptr};

template <class Turn>
bool timed(std::vector<double>& us, Turn once) {
    const auto start = Clock::now();
    Clock::time_point arrived{};
    if (!once(arrived)) return false;
    if (arrived == Clock::time_point{}) arrived = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
    return true;
}

// A response: type 2, C1 1, C2 0x10, C3 0, payload AA BB.
const Bytes kResponse = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01,
                         0x10, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0xAA, 0xBB};

// The devices of a round trip: with callbacks on the delivery thread, in
// queue mode, with inline callbacks; and their times.
struct RoundTripDevices {
    Latch latch, inlineLatch;
    tavim_device* withCallback = nullptr;
    tavim_device* withQueue = nullptr;
    tavim_device* withInline = nullptr;
    std::vector<double> plain, callback, queue, inlined;
    bool open(const std::string& callbackAddress, const std::string& queueAddress, const std::string& inlineAddress) {
        tavim_open_options inlineOptions;
        tavim_open_options_init(&inlineOptions);
        inlineOptions.flags = TAVIM_OPEN_INLINE;
        return tavim_open(callbackAddress.c_str(), &kLatchEvents, &latch, &withCallback) == TAVIM_OK &&
               tavim_open(queueAddress.c_str(), nullptr, nullptr, &withQueue) == TAVIM_OK &&
               tavim_open_ex(inlineAddress.c_str(), &inlineOptions, &kLatchEvents, &inlineLatch, &withInline) ==
                   TAVIM_OK;
    }
    void clear() {
        plain.clear();
        callback.clear();
        queue.clear();
        inlined.clear();
    }
    ~RoundTripDevices() {
        for (tavim_device* d : {withCallback, withQueue, withInline}) {
            if (d != nullptr) tavim_close(d);
        }
    }
};

bool latchedTurn(tavim_device* device, Latch& latch, const Bytes& request, Clock::time_point& at) {
    const uint64_t seen = latch.count();
    return tavim_send(device, request.data(), static_cast<int>(request.size())) == TAVIM_OK &&
           latch.waitPast(seen, &at);
}

// Round trips through each device in turns, against an anchor.
template <class Anchor>
bool roundTrips(int count, const Bytes& request, Anchor anchor, RoundTripDevices& d) {
    const int size = static_cast<int>(request.size());
    uint8_t reply[512];
    for (int i = 0; i < count; ++i) {
        const bool ok =
            timed(d.plain, [&](Clock::time_point&) { return anchor(); }) &&
            timed(d.callback, [&](Clock::time_point& at) { return latchedTurn(d.withCallback, d.latch, request, at); }) &&
            timed(d.queue,
                  [&](Clock::time_point&) {
                      int length = 0;
                      return tavim_send(d.withQueue, request.data(), size) == TAVIM_OK &&
                             tavim_receive(d.withQueue, 5000, reply, sizeof reply, &length) == TAVIM_OK &&
                             length == size;
                  }) &&
            timed(d.inlined,
                  [&](Clock::time_point& at) { return latchedTurn(d.withInline, d.inlineLatch, request, at); });
        if (!ok) return false;
    }
    return true;
}

void addRoundTripRows(const char* what, const char* anchor, double callbackBound, double queueBound,
                      const RoundTripDevices& d) {
    const std::vector<double>& plain = d.plain;
    const std::vector<double>& callback = d.callback;
    const std::vector<double>& queue = d.queue;
    auto& table = EngineTable::get();
    const double p50 = percentile(plain, 0.5);
    char cb[32], qb[32];
    std::snprintf(cb, sizeof cb, "<= %.3g", callbackBound);
    std::snprintf(qb, sizeof qb, "<= %.3g", queueBound);
    table.add(std::string(what) + " round trip p50, callbacks / " + anchor, cb, false, callbackBound,
              percentile(callback, 0.5) / p50);
    table.add(std::string(what) + " round trip p50, queue mode / " + anchor, qb, false, queueBound,
              percentile(queue, 0.5) / p50);
    table.add(std::string(what) + " round trip p50, inline callbacks / " + anchor, "<= 1.1", false, 1.1,
              percentile(d.inlined, 0.5) / p50);
}

void TcpRoundTrip(benchmark::State& state) {
    EchoPeer plainEcho, callbackEcho, queueEcho, inlineEcho;
    PeerLink client = connectTo(plainEcho.port());
    RoundTripDevices d;
    if (!client.valid() || !d.open(callbackEcho.address(), queueEcho.address(), inlineEcho.address())) {
        state.SkipWithError(tavim_last_error());
        return;
    }
    uint8_t buffer[512];
    const auto anchor = [&] { return plainRoundTrip(client.fd(), kResponse, buffer, sizeof buffer); };
    roundTrips(200, kResponse, anchor, d);  // warm-up
    for (auto _ : state) {
        d.clear();
        if (!roundTrips(3000, kResponse, anchor, d)) {
            state.SkipWithError("no echo");
            break;
        }
        addRoundTripRows("TCP", "plain socket", 1.25, 1.15, d);
        state.counters["plain_p50_us"] = percentile(d.plain, 0.5);
    }
}

// A request: type 1, C1 1, C2 0x10, payload AA BB; on a serial line the hex
// text of its bytes and a line end.
const Bytes kRequest = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x02, 0xAA, 0xBB};

void SerialRoundTrip(benchmark::State& state) {
    EchoPty plainEcho, callbackEcho, queueEcho, inlineEcho;
    const int fd = openRawTermios(plainEcho.path());
    std::string line;
    for (uint8_t b : kRequest) {
        line += "0123456789ABCDEF"[b >> 4];
        line += "0123456789ABCDEF"[b & 15];
    }
    line += '\n';
    RoundTripDevices d;
    if (fd < 0 || !d.open("Serial://PORT=" + callbackEcho.path(), "Serial://PORT=" + queueEcho.path(),
                          "Serial://PORT=" + inlineEcho.path())) {
        state.SkipWithError(tavim_last_error());
        if (fd >= 0) ::close(fd);
        return;
    }
    const auto anchor = [&] { return rawTermiosRoundTrip(fd, line); };
    roundTrips(100, kRequest, anchor, d);
    for (auto _ : state) {
        d.clear();
        if (!roundTrips(2000, kRequest, anchor, d)) {
            state.SkipWithError("no echo");
            break;
        }
        addRoundTripRows("serial (pty)", "raw termios", 1.25, 1.15, d);
        state.counters["plain_p50_us"] = percentile(d.plain, 0.5);
    }
    ::close(fd);
}

// A pseudo-terminal whose master side the benchmark writes as the device.
struct PtyLine {
    int master = -1, slave = -1;
    std::string path;
    PtyLine() {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~PtyLine() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    bool writeAll(const std::string& text) const {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(master, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR) return false;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// The lines of 64 B messages first..first+count-1: hex digits, a line end.
std::string sizedLines(std::size_t size, uint32_t first, uint32_t count) {
    static const char digits[] = "0123456789ABCDEF";
    const Bytes stream = sizedStream(size, first, count);
    std::string text;
    text.reserve(stream.size() * 2 + count);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        text += digits[stream[i] >> 4];
        text += digits[stream[i] & 15];
        if ((i + 1) % size == 0) text += '\n';
    }
    return text;
}

// One contender of a serial rate turn.
struct LineContender {
    PtyLine* line;
    Arrivals* arrivals;
    tavim_device* queue = nullptr;  // queue mode: this thread receives and counts
    uint64_t target = 0;
    double seconds = 0;
};

// counted: the library's allocations and copies are counted during the
// turn (from after the writer thread is made).
bool lineTurn(LineContender& c, const std::string& text, std::size_t size, uint32_t count, bool counted = false) {
    c.target += count;
    c.arrivals->expect(c.target);
    bool written = false;
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go.load()) std::this_thread::yield();
        written = c.line->writeAll(text);
    });
    if (counted) counters::on = true;
    const auto start = Clock::now();
    go = true;
    bool ok = true;
    if (c.queue == nullptr) {
        ok = c.arrivals->waitFor(c.target);
    } else {
        uint8_t buffer[2048];
        const std::size_t offset = payloadOffset(size);
        for (uint32_t i = 0; ok && i < count; ++i) {
            int length = 0;
            ok = tavim_receive(c.queue, 5000, buffer, sizeof buffer, &length) == TAVIM_OK;
            if (ok) c.arrivals->arrived(static_cast<std::size_t>(length) == size ? numberIn(buffer + offset) : 0xFFFFFFFFu);
        }
    }
    c.seconds += secondsSince(start);
    counters::on = false;
    writer.join();
    return ok && written;
}

// 64 B messages over a pty, as hex lines the device floods the line with:
// into a data callback (and, for the record, an inline data callback and
// tavim_receive) against a raw termios reader that cuts and decodes the
// lines itself.
void SerialRate64(benchmark::State& state) {
    constexpr std::size_t kSize = 64;
    Counted data(kSize), inlined(kSize), queue(kSize);
    Arrivals plain;
    PtyLine dataLine, inlineLine, queueLine, plainLine;
    tavim_device* devices[3] = {};
    const auto closeAll = [&] {
        for (tavim_device* d : devices) {
            if (d != nullptr) tavim_close(d);
        }
    };
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.flags = TAVIM_OPEN_INLINE;
    const int fd = openRawTermios(plainLine.path);
    if (fd < 0 || tavim_open(("Serial://PORT=" + dataLine.path).c_str(), &kDataEvents, &data, &devices[0]) != TAVIM_OK ||
        tavim_open_ex(("Serial://PORT=" + inlineLine.path).c_str(), &options, &kDataEvents, &inlined, &devices[1]) !=
            TAVIM_OK ||
        tavim_open(("Serial://PORT=" + queueLine.path).c_str(), nullptr, nullptr, &devices[2]) != TAVIM_OK) {
        state.SkipWithError(fd < 0 ? "cannot open the pty" : tavim_last_error());
        closeAll();
        if (fd >= 0) ::close(fd);
        return;
    }
    {
        RawTermiosFramingReader plainReader(fd, kSize, plain);
        std::vector<LineContender> all = {{&dataLine, &data.arrivals},
                                          {&inlineLine, &inlined.arrivals},
                                          {&queueLine, &queue.arrivals, devices[2]},
                                          {&plainLine, &plain}};
        uint32_t next = 0;
        const auto run = [&](uint32_t count, int turns) {
            for (LineContender& c : all) c.seconds = 0;
            for (int t = 0; t < turns; ++t) {
                const std::string text = sizedLines(kSize, next, count);
                next += count;
                for (LineContender& c : all) {
                    if (!lineTurn(c, text, kSize, count)) return std::vector<double>{};
                }
            }
            std::vector<double> out;
            for (LineContender& c : all) out.push_back(c.arrivals->faults() == 0 ? turns * double(count) / c.seconds : 0);
            return out;
        };
        run(5000, 1);  // warm-up
        for (auto _ : state) {
            const std::vector<double> r = run(20000, 4);
            if (r.empty() || std::find(r.begin(), r.end(), 0.0) != r.end()) {
                state.SkipWithError("messages missing, lost, doubled or out of order");
                break;
            }
            auto& table = EngineTable::get();
            table.add("serial (pty) 64 B msgs/s, data callback / raw termios reader", "(record)", true, 0, r[0] / r[3]);
            table.add("serial (pty) 64 B msgs/s, inline data callback / raw termios reader", "(record)", true, 0,
                      r[1] / r[3]);
            table.add("serial (pty) 64 B msgs/s, tavim_receive / raw termios reader", "(record)", true, 0, r[2] / r[3]);
            state.counters["plain_per_s"] = r[3];
            state.counters["data_per_s"] = r[0];
            if (!counters::findLibrary()) continue;
            // One more turn of every contender (all numbered alike), the
            // data callback's and queue mode's counted.
            constexpr uint32_t kCounted = 20000;
            double allocs[2] = {}, copies[2] = {};
            bool counted = true;
            const std::string text = sizedLines(kSize, next, kCounted);
            next += kCounted;
            for (std::size_t k = 0; counted && k < all.size(); ++k) {
                const int slot = k == 0 ? 0 : k == 2 ? 1 : -1;
                const uint64_t a0 = counters::allocations.load(), c0 = counters::copiedBytes.load();
                counted = lineTurn(all[k], text, kSize, kCounted, slot >= 0) && all[k].arrivals->faults() == 0;
                if (slot < 0) continue;
                allocs[slot] = double(counters::allocations.load() - a0) / kCounted;
                copies[slot] = double(counters::copiedBytes.load() - c0) / double(kSize * kCounted);
            }
            if (!counted) {
                state.SkipWithError("messages missing, lost, doubled or out of order");
                break;
            }
            table.add("serial allocations per received message, callbacks", "(record)", false, 0, allocs[0]);
            table.add("serial allocations per received message, queue mode", "(record)", false, 0, allocs[1]);
            table.add("serial bytes copied by the library per received message byte, callbacks", "(record)", false, 0,
                      copies[0]);
            table.add("serial bytes copied by the library per received message byte, queue mode", "(record)", false, 0,
                      copies[1]);
        }
    }
    closeAll();
    ::close(fd);
}

// Allocations and copies of the steady stream: a warm-up batch, then one
// counted batch per round, callbacks (a data callback) and queue mode.
void AllocationsAndCopies(benchmark::State& state) {
    constexpr std::size_t kSize = 64;
    constexpr uint32_t kCount = 50000;
    if (!counters::findLibrary()) {
        state.SkipWithError("libTAVIM.so not found in the process");
        return;
    }
    Counted data(kSize), queue(kSize), inlined(kSize);
    Device dataDevice, queueDevice, inlineDevice;
    if (!dataDevice.open(&kDataEvents, &data) || !queueDevice.open(nullptr, nullptr) ||
        !inlineDevice.openInline(&kDataEvents, &inlined)) {
        state.SkipWithError(tavim_last_error());
        return;
    }
    std::vector<Contender> all = {{&dataDevice.peer, &data.arrivals},
                                  {&queueDevice.peer, &queue.arrivals, queueDevice.device, kSize},
                                  {&inlineDevice.peer, &inlined.arrivals}};
    BatchSender sender;
    uint32_t next = 0;
    rates(sender, all, kSize, kCount, 1, next);
    for (auto _ : state) {
        const Bytes batch = sizedStream(kSize, next, kCount);
        next += kCount;
        double allocs[3], copies[3];
        for (int k = 0; k < 3; ++k) {
            const uint64_t a0 = counters::allocations.load(), c0 = counters::copiedBytes.load();
            counters::on = true;
            const bool ok = turn(sender, all[k], batch, kCount);
            counters::on = false;
            if (!ok || all[k].arrivals->faults() != 0) {
                state.SkipWithError("messages missing, lost, doubled or out of order");
                return;
            }
            allocs[k] = double(counters::allocations.load() - a0) / kCount;
            copies[k] = double(counters::copiedBytes.load() - c0) / double(batch.size());
        }
        auto& table = EngineTable::get();
        table.add("allocations per received message, callbacks", "<= 0.1", false, 0.1, allocs[0]);
        table.add("allocations per received message, queue mode", "<= 0.1", false, 0.1, allocs[1]);
        table.add("bytes copied by the library per received byte, callbacks", "<= 1.0", false, 1.0, copies[0]);
        table.add("bytes copied by the library per received byte, queue mode", "<= 1.0", false, 1.0, copies[1]);
        table.add("allocations per received message, inline callbacks", "(record)", false, 0, allocs[2]);
        table.add("bytes copied by the library per received byte, inline callbacks", "(record)", false, 0, copies[2]);
    }
}

// Writes every stream to its peer from this thread, to whichever has room.
bool sendAll(const std::vector<const PeerLink*>& peers, const std::vector<Bytes>& streams) {
    return sendStreams(peers, streams, 120s, [] {});
}

void ManyTcpDevices(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr std::size_t kSize = 64;
    constexpr uint32_t kPerDevice = 2000;
    // Each device and anchor holds a few descriptors.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<std::unique_ptr<Counted>> counted;
    std::vector<std::unique_ptr<Arrivals>> plainArrivals;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int d = 0; d < count; ++d) {
        counted.push_back(std::make_unique<Counted>(kSize, static_cast<uint32_t>(d) << 20));
        plainArrivals.push_back(std::make_unique<Arrivals>(static_cast<uint32_t>(d) << 20));
        devices.push_back(std::make_unique<Device>());
        pairs.push_back(std::make_unique<Pair>());
    }
    // A TCP open watches the link for 100 ms: open from many threads at once.
    std::atomic<int> failed{0};
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < 50; ++t) {
            openers.emplace_back([&, t] {
                for (int d = t; d < count; d += 50) {
                    if (!devices[d]->open(&kDataEvents, counted[d].get())) ++failed;
                }
            });
        }
        for (std::thread& t : openers) t.join();
    }
    std::vector<std::unique_ptr<PlainFramingReader>> readers;
    for (int d = 0; d < count && failed == 0; ++d) {
        if (!pairs[d]->open()) ++failed;
        else readers.push_back(std::make_unique<PlainFramingReader>(pairs[d]->client.fd(), kSize, *plainArrivals[d]));
    }
    if (failed != 0) {
        state.SkipWithError("an open failed (descriptors or threads?)");
        return;
    }
    std::vector<const PeerLink*> libraryPeers, plainPeers;
    for (int d = 0; d < count; ++d) {
        libraryPeers.push_back(&devices[d]->peer);
        plainPeers.push_back(&pairs[d]->peer);
    }
    uint64_t target = 0;
    uint32_t next = 0;
    std::vector<Bytes> streams(count);
    const auto run = [&](const std::vector<const PeerLink*>& peers, const auto& arrivalsOf) -> double {
        const auto start = Clock::now();
        if (!sendAll(peers, streams)) return 0;
        for (int d = 0; d < count; ++d) {
            if (!arrivalsOf(d).waitFor(target, 120s)) return 0;
        }
        return secondsSince(start);
    };
    for (auto _ : state) {
        for (int d = 0; d < count; ++d) streams[d] = sizedStream(kSize, (static_cast<uint32_t>(d) << 20) + next, kPerDevice);
        next += kPerDevice;
        target += kPerDevice;
        for (int d = 0; d < count; ++d) {
            counted[d]->arrivals.expect(target);
            plainArrivals[d]->expect(target);
        }
        const double library = run(libraryPeers, [&](int d) -> Arrivals& { return counted[d]->arrivals; });
        const double plain = run(plainPeers, [&](int d) -> Arrivals& { return *plainArrivals[d]; });
        if (library == 0 || plain == 0) {
            state.SkipWithError("messages missing");
            return;
        }
        for (int d = 0; d < count; ++d) {
            if (counted[d]->arrivals.faults() + plainArrivals[d]->faults() != 0) {
                state.SkipWithError("messages lost, doubled or out of order");
                return;
            }
        }
        EngineTable::get().add(std::to_string(count) + " TCP devices at once: aggregate rate / plain readers", ">= 0.5",
                               true, 0.5, plain / library);
        state.counters["library_per_s"] = double(kPerDevice) * count / library;
        state.counters["plain_per_s"] = double(kPerDevice) * count / plain;
    }
    readers.clear();
}

// Enhanced packet blocks in a capture file, walked by their lengths.
uint64_t packetsIn(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    Bytes all;
    uint8_t chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) all.insert(all.end(), chunk, chunk + n);
    std::fclose(f);
    uint64_t packets = 0;
    for (std::size_t at = 0; all.size() - at >= 12;) {
        uint32_t head[2];
        std::memcpy(head, all.data() + at, sizeof head);
        if (head[1] < 12) break;
        if (head[0] == 6) ++packets;
        at += head[1];
    }
    return packets;
}

void TcpRate64Captured(benchmark::State& state) {
    constexpr std::size_t kSize = 64;
    constexpr uint32_t kCount = 50000;
    constexpr int kTurns = 10;
    Counted data(kSize);
    Device device;
    if (!device.open(&kDataEvents, &data)) {
        state.SkipWithError(tavim_last_error());
        return;
    }
    char folder[] = "/tmp/tavim-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no folder for the capture");
        return;
    }
    const std::string file = std::string(folder) + "/bench.pcapng";
    Contender off{&device.peer, &data.arrivals}, on{&device.peer, &data.arrivals};
    BatchSender sender;
    uint32_t next = 0;
    const auto batch = [&] {
        Bytes b = sizedStream(kSize, next, kCount);
        next += kCount;
        return b;
    };
    const auto capturedTurn = [&](const Bytes& b) {
        std::remove(file.c_str());
        if (tavim_capture_start(file.c_str()) != TAVIM_OK) return false;
        // Both contenders count into one stream: the target runs on.
        on.target = off.target;
        const bool ok = turn(sender, on, b, kCount);
        off.target = on.target;
        tavim_capture_stop();
        return ok;
    };
    if (!turn(sender, off, batch(), kCount) || !capturedTurn(batch())) {  // warm-up
        state.SkipWithError(tavim_last_error());
        return;
    }
    for (auto _ : state) {
        off.seconds = on.seconds = 0;
        uint64_t recorded = 0;
        bool ok = true;
        // Many short turns, each pair in the other order than the one
        // before, so a change of the machine's load hits both alike.
        for (int t = 0; t < kTurns && ok; ++t) {
            const Bytes b = batch();
            const Bytes c = batch();
            const bool offFirst = t % 2 == 0;
            ok = offFirst ? turn(sender, off, b, kCount) : capturedTurn(b);
            if (ok) recorded += offFirst ? 0 : packetsIn(file);
            ok = ok && (offFirst ? capturedTurn(c) : turn(sender, off, c, kCount));
            if (ok) recorded += offFirst ? packetsIn(file) : 0;
        }
        if (!ok || data.arrivals.faults() != 0) {
            state.SkipWithError("messages missing, lost, doubled or out of order");
            break;
        }
        const double ratio = off.seconds / on.seconds;
        EngineTable::get().add("TCP 64 B msgs/s, data callback, capture on / capture off", ">= 0.8", true, 0.8, ratio);
        EngineTable::get().add("TCP 64 B messages held by the capture file / messages received", "(record)", true, 0,
                               static_cast<double>(recorded) / (double(kTurns) * kCount));
        state.counters["off_per_s"] = double(kTurns) * kCount / off.seconds;
        state.counters["on_per_s"] = double(kTurns) * kCount / on.seconds;
    }
    std::remove(file.c_str());
    ::rmdir(folder);
}

}  // namespace

BENCHMARK(TcpRate64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TcpRate1K)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TcpRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SerialRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SerialRate64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AllocationsAndCopies)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManyTcpDevices)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TcpRate64Captured)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    EngineTable::get().print(stdout);
    return 0;
}

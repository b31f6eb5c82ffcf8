// Speed of the handle interface, <tavim/devices.h> through libTAVIM.so as a
// host links it, each figure beside a baseline measured in the same run. The
// machine's load changes from second to second, so each benchmark runs its
// case and its baseline in turns, batch by batch, and compares the totals.
//
// TcpRate: a loopback peer sends batches of numbered notifications to one
// device, counted in its message callback (and, for scale, to a second device
// with only a data callback). Baselines: a plain blocking-socket
// reader on its own thread that frames the same stream by its element lengths
// and parses each message, once with CreateTAVIMMessageFromBytes and
// ReleaseTAVIMMessage (the library's own parser), once with a plain loop over
// the elements (no allocation). Reports the rates and vs_create, vs_loop
// (library over baseline), and the process's voluntary context switches per
// message in the library's turns and the plain one's.
//
// ManyTcpDevices/64: 64 devices open at once, each sent 20,000 numbered
// notifications per turn by one thread writing to whichever peer has room.
// Baseline: 64 plain readers (CreateTAVIMMessageFromBytes) on the same kind of
// streams. Reports messages per second of both, their ratio, the threads per
// device while the devices stream (those of the plain readers not counted),
// and how long closing all of them took.
//
// TcpRoundTrip: the host sends a request, an echo peer sends it back, and the
// time runs until the message callback has it (the moment the callback notes)
// or tavim_receive in queue mode returns it. Baseline: the same bytes sent and received on a plain socket against the
// same kind of echo peer. SerialRoundTrip: the same over a pseudo-terminal
// whose other end echoes; baseline a plain raw-mode write of the same line and
// a read up to its end. For scale, a third turn hands each plain reply to a
// sleeping thread (one wake-up, as from a reader to a delivery thread).
// Report p50/p99 in microseconds and the ratios to the plain ones.
//
// Every benchmark fails (SkipWithError) when a message is lost, doubled or
// out of order.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "handle_support.h"

namespace {

using namespace tavim::bench;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

constexpr uint32_t kBatch = 20000;

const tavim_events kMessageEvents = {nullptr, &Arrivals::onMessage, nullptr, nullptr};

// One device open on a loopback peer, its messages counted by arrivals.
struct TcpHandle {
    LoopbackListener listener;
    PeerLink peer;
    tavim_device* device = nullptr;
    int open(Arrivals& arrivals, const tavim_events* events = &kMessageEvents) {
        const int result = tavim_open(listener.address().c_str(), events, &arrivals, &device);
        if (result == TAVIM_OK) peer = listener.accept();
        return result;
    }
    ~TcpHandle() {
        if (device != nullptr) tavim_close(device);
    }
};

// A plain reader on a connected pair of loopback sockets.
struct PlainStream {
    LoopbackListener listener;
    PeerLink client, peer;
    std::unique_ptr<PlainReader> reader;
    bool open(PlainReader::Parse parse, Arrivals& arrivals) {
        client = connectTo(listener.port());
        peer = listener.accept();
        if (!client.valid() || !peer.valid()) return false;
        reader = std::make_unique<PlainReader>(client.fd(), parse, arrivals);
        return true;
    }
    ~PlainStream() { reader.reset(); }
};

// Sends one batch through peer and waits until arrivals counted it.
bool sendBatch(const PeerLink& peer, const Bytes& batch, Arrivals& arrivals, uint64_t& target, double& seconds) {
    target += batch.size() / kMessageSize;
    arrivals.expect(target);
    const auto start = Clock::now();
    if (!peer.send(batch) || !arrivals.waitFor(target)) return false;
    seconds += secondsSince(start);
    return true;
}

// Context switches of the whole process so far (voluntary ones: a thread
// went to sleep waiting, mostly for another thread's wake-up).
long voluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Counts the numbers a data callback sees (the payload's last 4 bytes).
void countData(tavim_device*, const uint8_t* bytes, int length, void* user) {
    static_cast<Arrivals*>(user)->arrived(length == 18 ? numberIn(bytes + 14) : 0xFFFFFFFFu);
}

void TcpRate(benchmark::State& state) {
    Arrivals library, dataOnly, create, loop;
    TcpHandle handle, dataHandle;
    PlainStream withCreate, withLoop;
    const tavim_events dataEvents = {&countData, nullptr, nullptr, nullptr};
    if (handle.open(library) != TAVIM_OK || !handle.peer.valid() ||
        dataHandle.open(dataOnly, &dataEvents) != TAVIM_OK || !dataHandle.peer.valid() ||
        !withCreate.open(PlainReader::Parse::library, create) || !withLoop.open(PlainReader::Parse::plainLoop, loop)) {
        state.SkipWithError(tavim_last_error());
        return;
    }
    // The library's message callback, its data callback, the plain reader
    // with the library's parser, with a plain loop.
    PeerLink* const peers[4] = {&handle.peer, &dataHandle.peer, &withCreate.peer, &withLoop.peer};
    Arrivals* const arrivals[4] = {&library, &dataOnly, &create, &loop};
    uint64_t target[4] = {};
    double seconds[4] = {};
    long switches[4] = {};
    uint32_t next = 0;
    for (auto _ : state) {
        const Bytes batch = numberedStream(next, kBatch);
        next += kBatch;
        for (int k = 0; k < 4; ++k) {
            const long before = voluntarySwitches();
            if (!sendBatch(*peers[k], batch, *arrivals[k], target[k], seconds[k])) {
                state.SkipWithError("messages missing");
                return;
            }
            switches[k] += voluntarySwitches() - before;
        }
    }
    for (Arrivals* a : arrivals) {
        if (a->faults() != 0) {
            state.SkipWithError("messages lost, doubled or out of order");
            return;
        }
    }
    const double n = static_cast<double>(target[0]);
    state.counters["library_per_s"] = n / seconds[0];
    state.counters["data_only_per_s"] = n / seconds[1];
    state.counters["create_per_s"] = n / seconds[2];
    state.counters["loop_per_s"] = n / seconds[3];
    state.counters["vs_create"] = seconds[2] / seconds[0];
    state.counters["vs_loop"] = seconds[3] / seconds[0];
    state.counters["library_switches_per_msg"] = static_cast<double>(switches[0]) / n;
    state.counters["data_only_switches_per_msg"] = static_cast<double>(switches[1]) / n;
    state.counters["create_switches_per_msg"] = static_cast<double>(switches[2]) / n;
}

// Writes every stream to its peer from this one thread, to whichever peer has
// room; samples the thread count on the way. False on a broken link or after
// 60 s.
bool sendAll(const std::vector<PeerLink*>& peers, const std::vector<Bytes>& streams, int& mostThreads) {
    int rounds = 0;
    return sendStreams(peers, streams, 60s, [&] {
        if (rounds++ % 16 == 0) mostThreads = std::max(mostThreads, threadCount());
    });
}

void ManyTcpDevices(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int threadsBefore = threadCount();
    std::vector<std::unique_ptr<Arrivals>> libraryArrivals, plainArrivals;
    std::vector<std::unique_ptr<TcpHandle>> handles(count);
    for (int d = 0; d < count; ++d) {
        libraryArrivals.push_back(std::make_unique<Arrivals>(static_cast<uint32_t>(d) << 24));
        plainArrivals.push_back(std::make_unique<Arrivals>(static_cast<uint32_t>(d) << 24));
        handles[d] = std::make_unique<TcpHandle>();
    }
    // A TCP open watches the link for 100 ms: open them from a few threads at
    // once (all joined before anything is counted).
    std::atomic<int> failed{0};
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < 8; ++t) {
            openers.emplace_back([&, t] {
                for (int d = t; d < count; d += 8) {
                    if (handles[d]->open(*libraryArrivals[d]) != TAVIM_OK || !handles[d]->peer.valid()) ++failed;
                }
            });
        }
        for (std::thread& t : openers) t.join();
    }
    const int threadsWithDevices = threadCount();
    std::vector<std::unique_ptr<PlainStream>> plains(count);
    for (int d = 0; d < count; ++d) {
        plains[d] = std::make_unique<PlainStream>();
        if (!plains[d]->open(PlainReader::Parse::library, *plainArrivals[d])) ++failed;
    }
    if (failed != 0) {
        state.SkipWithError("an open failed");
        return;
    }
    std::vector<PeerLink*> libraryPeers, plainPeers;
    for (int d = 0; d < count; ++d) {
        libraryPeers.push_back(&handles[d]->peer);
        plainPeers.push_back(&plains[d]->peer);
    }
    const auto waitAll = [&](std::vector<std::unique_ptr<Arrivals>>& arrivals, uint64_t target) {
        for (auto& a : arrivals) {
            if (!a->waitFor(target, 60s)) return false;
        }
        return true;
    };

    uint64_t target = 0;
    uint32_t next = 0;
    double librarySeconds = 0, plainSeconds = 0;
    int mostThreads = 0, plainThreadsMost = 0;
    std::vector<Bytes> streams(count);
    for (auto _ : state) {
        for (int d = 0; d < count; ++d) streams[d] = numberedStream((static_cast<uint32_t>(d) << 24) + next, kBatch);
        next += kBatch;
        target += kBatch;
        for (int d = 0; d < count; ++d) {
            libraryArrivals[d]->expect(target);
            plainArrivals[d]->expect(target);
        }
        auto start = Clock::now();
        if (!sendAll(libraryPeers, streams, mostThreads) || !waitAll(libraryArrivals, target)) {
            state.SkipWithError("library: messages missing");
            return;
        }
        librarySeconds += secondsSince(start);
        start = Clock::now();
        if (!sendAll(plainPeers, streams, plainThreadsMost) || !waitAll(plainArrivals, target)) {
            state.SkipWithError("plain: messages missing");
            return;
        }
        plainSeconds += secondsSince(start);
    }
    for (int d = 0; d < count; ++d) {
        if (libraryArrivals[d]->faults() + plainArrivals[d]->faults() != 0) {
            state.SkipWithError("messages lost, doubled or out of order");
            return;
        }
    }
    plains.clear();
    const auto closing = Clock::now();
    for (auto& h : handles) {
        tavim_close(h->device);
        h->device = nullptr;
    }
    const double closeSeconds = secondsSince(closing);

    const double n = static_cast<double>(target) * count;
    state.counters["library_per_s"] = n / librarySeconds;
    state.counters["plain_per_s"] = n / plainSeconds;
    state.counters["vs_plain"] = plainSeconds / librarySeconds;
    // The plain readers' threads are running too while the library streams.
    state.counters["threads_per_device"] = static_cast<double>(mostThreads - count - threadsBefore) / count;
    state.counters["idle_threads_per_device"] = static_cast<double>(threadsWithDevices - threadsBefore) / count;
    state.counters["close_all_ms"] = closeSeconds * 1000;
}

// A round trip turn: sends the request and waits until it came back; the
// turn gives the time it came (the callback's moment, or now).
template <class Turn>
bool timeTurn(std::vector<double>& us, Turn turn) {
    const auto start = Clock::now();
    Clock::time_point arrived{};
    if (!turn(arrived)) return false;
    if (arrived == Clock::time_point{}) arrived = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
    return true;
}

void reportRoundTrips(benchmark::State& state, const std::vector<double>& plain, const std::vector<double>& handed,
                      const std::vector<double>& callback, const std::vector<double>& queue) {
    const double p50 = percentile(plain, 0.5), p99 = percentile(plain, 0.99);
    state.counters["plain_p50_us"] = p50;
    state.counters["plain_p99_us"] = p99;
    state.counters["handoff_p50_us"] = percentile(handed, 0.5);
    if (p50 > 0) state.counters["handoff_p50_ratio"] = percentile(handed, 0.5) / p50;
    state.counters["callback_p50_us"] = percentile(callback, 0.5);
    state.counters["callback_p99_us"] = percentile(callback, 0.99);
    state.counters["receive_p50_us"] = percentile(queue, 0.5);
    state.counters["receive_p99_us"] = percentile(queue, 0.99);
    if (p50 > 0 && p99 > 0) {
        state.counters["callback_p50_ratio"] = percentile(callback, 0.5) / p50;
        state.counters["receive_p50_ratio"] = percentile(queue, 0.5) / p50;
        state.counters["callback_p99_ratio"] = percentile(callback, 0.99) / p99;
    }
}

// A response: type 2, C1 1, C2 0x10, C3 0, payload AA BB.
const Bytes kResponse = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01,
                         0x10, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0xAA, 0xBB};

void TcpRoundTrip(benchmark::State& state) {
    EchoPeer plainEcho, callbackEcho, queueEcho;
    PeerLink client = connectTo(plainEcho.port());
    Latch latch;
    const tavim_events events = {nullptr, &Latch::onMessage, nullptr, nullptr};
    tavim_device* withCallback = nullptr;
    tavim_device* withQueue = nullptr;
    if (!client.valid() || tavim_open(callbackEcho.address().c_str(), &events, &latch, &withCallback) != TAVIM_OK ||
        tavim_open(queueEcho.address().c_str(), nullptr, nullptr, &withQueue) != TAVIM_OK) {
        state.SkipWithError(tavim_last_error());
        if (withCallback != nullptr) tavim_close(withCallback);
        return;
    }
    const int size = static_cast<int>(kResponse.size());
    std::vector<double> plain, handed, callback, queue;
    uint8_t reply[256];
    Latch handedLatch;
    Handoff handoff(handedLatch);
    for (auto _ : state) {
        const bool ok =
            timeTurn(plain,
                     [&](Clock::time_point&) {
                         return client.send(kResponse) && client.receive(kResponse.size()) == kResponse;
                     }) &&
            timeTurn(handed,
                     [&](Clock::time_point& at) {
                         const uint64_t seen = handedLatch.count();
                         if (!client.send(kResponse) || client.receive(kResponse.size()) != kResponse) return false;
                         handoff.hand();
                         return handedLatch.waitPast(seen, &at);
                     }) &&
            timeTurn(callback,
                     [&](Clock::time_point& at) {
                         const uint64_t seen = latch.count();
                         return tavim_send(withCallback, kResponse.data(), size) == TAVIM_OK &&
                                latch.waitPast(seen, &at);
                     }) &&
            timeTurn(queue, [&](Clock::time_point&) {
                int length = 0;
                return tavim_send(withQueue, kResponse.data(), size) == TAVIM_OK &&
                       tavim_receive(withQueue, 5000, reply, sizeof reply, &length) == TAVIM_OK && length == size;
            });
        if (!ok) {
            state.SkipWithError("no echo");
            break;
        }
    }
    tavim_close(withCallback);
    tavim_close(withQueue);
    reportRoundTrips(state, plain, handed, callback, queue);
}

// A request: type 1, C1 1, C2 0x10, payload AA BB.
const Bytes kRequest = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x02, 0xAA, 0xBB};

void SerialRoundTrip(benchmark::State& state) {
    EchoPty plainEcho, callbackEcho, queueEcho;
    const int fd = ::open(plainEcho.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    // The line the library writes for kRequest.
    std::string line;
    for (uint8_t b : kRequest) {
        line += "0123456789ABCDEF"[b >> 4];
        line += "0123456789ABCDEF"[b & 15];
    }
    line += '\n';
    Latch latch;
    const tavim_events events = {nullptr, &Latch::onMessage, nullptr, nullptr};
    tavim_device* withCallback = nullptr;
    tavim_device* withQueue = nullptr;
    if (fd < 0 ||
        tavim_open(("Serial://PORT=" + callbackEcho.path()).c_str(), &events, &latch, &withCallback) != TAVIM_OK ||
        tavim_open(("Serial://PORT=" + queueEcho.path()).c_str(), nullptr, nullptr, &withQueue) != TAVIM_OK) {
        state.SkipWithError(tavim_last_error());
        if (withCallback != nullptr) tavim_close(withCallback);
        if (fd >= 0) ::close(fd);
        return;
    }
    const int size = static_cast<int>(kRequest.size());
    std::vector<double> plain, handed, callback, queue;
    Latch handedLatch;
    Handoff handoff(handedLatch);
    char buffer[256];
    uint8_t reply[256];
    const auto plainTurn = [&](Clock::time_point&) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        for (bool end = false; !end;) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) end = end || buffer[i] == '\n';
        }
        return true;
    };
    for (auto _ : state) {
        const bool ok = timeTurn(plain, plainTurn) && timeTurn(handed, [&](Clock::time_point& at) {
                            const uint64_t seen = handedLatch.count();
                            if (!plainTurn(at)) return false;
                            handoff.hand();
                            return handedLatch.waitPast(seen, &at);
                        }) && timeTurn(callback, [&](Clock::time_point& at) {
                            const uint64_t seen = latch.count();
                            return tavim_send(withCallback, kRequest.data(), size) == TAVIM_OK &&
                                   latch.waitPast(seen, &at);
                        }) && timeTurn(queue, [&](Clock::time_point&) {
                            int length = 0;
                            return tavim_send(withQueue, kRequest.data(), size) == TAVIM_OK &&
                                   tavim_receive(withQueue, 5000, reply, sizeof reply, &length) == TAVIM_OK &&
                                   length == size;
                        });
        if (!ok) {
            state.SkipWithError("no echo");
            break;
        }
    }
    tavim_close(withCallback);
    tavim_close(withQueue);
    ::close(fd);
    reportRoundTrips(state, plain, handed, callback, queue);
}

}  // namespace

BENCHMARK(TcpRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(ManyTcpDevices)->Arg(64)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TcpRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SerialRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

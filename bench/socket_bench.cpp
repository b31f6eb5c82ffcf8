// TCP/IP transport speed, each figure beside a baseline measured in the same
// run (run in the default order: each baseline comes before its case).
//
// Delivery rate: a loopback peer sends batches of response messages; the
// library cuts them out and hands each to the host's response callback.
// Baseline (ThreadFloor): the floor the threading model sets, a loop that
// starts and joins two threads per message (the delivery thread and the
// device object's worker). LibraryDelivery reports vs_floor = its messages/s
// over the floor's.
//
// Round trip: the host sends a request with sendDataBytes, the peer echoes it
// (a response message), and the host's response callback sees it. Baseline
// (PlainSocketRoundTrip): send and receive the same bytes on a plain socket
// against the same echo peer. For scale, PlainRoundTripTwoThreads adds what
// the threading model adds to each reply: a thread started for it that starts
// and joins a worker. All report p50/p99 in microseconds, the others also as
// ratios to the plain baseline's.
#include <benchmark/benchmark.h>
#include <tavim/TAVIM.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/support/loopback_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

// A response: type 2, C1 1, C2 0x10, C3 0, payload AA BB.
const std::vector<uint8_t> kResponse = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01,
                                        0x10, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0xAA, 0xBB};
constexpr int kBatch = 1000;

std::atomic<int> responses{0};

void onResponse(void*, TAVIMMessageRecord* record) {
    ReleaseTAVIMMessage(record);
    responses.fetch_add(1);
    responses.notify_all();
}

bool waitResponses(int target) {
    const auto deadline = Clock::now() + 10s;
    for (int seen = responses.load(); seen < target; seen = responses.load()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The library open on a loopback peer, with the response callback counting.
struct OpenDevice {
    LoopbackListener listener;
    PeerLink peer;
    bool ok = false;
    OpenDevice() {
        OnDeviceResponseMessage(&onResponse);
        setConnectionType(1);
        setAddress(listener.address().c_str());
        openDevice();
        peer = listener.accept();
        ok = isDeviceConnected() && peer.valid();
    }
    ~OpenDevice() {
        closeDevice();
        OnDeviceResponseMessage(nullptr);
    }
};

// An echo peer on its own thread: every byte comes straight back.
struct EchoPeer {
    LoopbackListener listener;
    std::thread thread;
    std::atomic<bool> stop{false};
    EchoPeer() {
        thread = std::thread([this] {
            PeerLink link = listener.accept();
            uint8_t buffer[4096];
            while (!stop && link.valid()) {
                pollfd p{link.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(link.fd(), buffer, sizeof(buffer), 0);
                if (n <= 0 || !link.send(buffer, static_cast<size_t>(n))) break;
            }
        });
    }
    ~EchoPeer() {
        stop = true;
        thread.join();
    }
};

double floorRate = 0;

double messagesPerSecond(const benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seconds > 0 ? static_cast<double>(state.iterations()) * kBatch / seconds : 0;
}

void ThreadFloor(benchmark::State& state) {
    std::atomic<int> delivered{0};
    const auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::thread delivery([&] {
                std::thread worker([&] { delivered.fetch_add(1); });
                worker.join();
            });
            delivery.join();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    floorRate = messagesPerSecond(state, start);  // the last (reported) run's
}

void LibraryDelivery(benchmark::State& state) {
    OpenDevice device;
    if (!device.ok) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> batch;
    for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), kResponse.begin(), kResponse.end());
    responses = 0;
    int target = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        target += kBatch;
        if (!device.peer.send(batch) || !waitResponses(target)) {
            state.SkipWithError("messages missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (floorRate > 0) state.counters["vs_floor"] = messagesPerSecond(state, start) / floorRate;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double baselineP50 = 0, baselineP99 = 0;

void report(benchmark::State& state, const std::vector<double>& us, bool baseline) {
    const double p50 = percentile(us, 0.50), p99 = percentile(us, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    if (baseline) {
        baselineP50 = p50;
        baselineP99 = p99;
    } else if (baselineP50 > 0) {
        state.counters["p50_ratio"] = p50 / baselineP50;
        state.counters["p99_ratio"] = p99 / baselineP99;
    }
}

// A plain client socket connected to the echo peer.
PeerLink plainClient(const EchoPeer& echo) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(echo.listener.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return PeerLink();
    }
    return PeerLink(fd);
}

void plainRoundTrip(benchmark::State& state, bool twoThreads) {
    EchoPeer echo;
    PeerLink client = plainClient(echo);
    if (!client.valid()) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!client.send(kResponse) || client.receive(kResponse.size()).size() != kResponse.size()) {
            state.SkipWithError("no echo");
            break;
        }
        if (twoThreads) {
            std::thread delivery([] {
                std::thread worker([] {});
                worker.join();
            });
            delivery.join();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, us, !twoThreads);
}

void PlainSocketRoundTrip(benchmark::State& state) { plainRoundTrip(state, false); }
void PlainRoundTripTwoThreads(benchmark::State& state) { plainRoundTrip(state, true); }

void LibraryRoundTrip(benchmark::State& state) {
    EchoPeer echo;
    OnDeviceResponseMessage(&onResponse);
    setConnectionType(1);
    setAddress(echo.listener.address().c_str());
    openDevice();
    if (!isDeviceConnected()) {
        state.SkipWithError("open failed");
        OnDeviceResponseMessage(nullptr);
        return;
    }
    responses = 0;
    int target = 0;
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        ++target;
        if (sendDataBytes(kResponse.data(), static_cast<int>(kResponse.size())) != 0 || !waitResponses(target)) {
            state.SkipWithError("no response");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    closeDevice();
    OnDeviceResponseMessage(nullptr);
    report(state, us, false);
}

}  // namespace

BENCHMARK(ThreadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainSocketRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PlainRoundTripTwoThreads)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LibraryRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

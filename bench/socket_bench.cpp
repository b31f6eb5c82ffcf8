// TCP/IP transport speed, each figure beside a baseline measured in the same
// run. The machine's load changes from second to second, so each benchmark
// runs its case and its baseline in turns, batch by batch, and compares the
// totals.
//
// DeliveryRate: a loopback peer sends batches of response messages; the
// library cuts them out and hands each to the host's response callback.
// Baseline: the floor the threading model sets, a loop that starts and joins
// two threads per message (the delivery thread and the device object's
// worker). Reports library_per_s, floor_per_s and vs_floor (library over
// floor).
//
// RoundTrip: the host sends a request with sendDataBytes, the peer echoes it
// (a response message), and the host's response callback sees it. Baseline:
// the same bytes sent and received on a plain socket against the same kind of
// echo peer. For scale, a third turn adds to the plain round trip what the
// threading model adds to each reply (a thread started for it that starts and
// joins a worker). Reports p50/p99 in microseconds of each and the library's
// ratios to the plain ones.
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

// One batch through the threading model's floor.
void floorBatch() {
    std::atomic<int> delivered{0};
    for (int i = 0; i < kBatch; ++i) {
        std::thread delivery([&] {
            std::thread worker([&] { delivered.fetch_add(1); });
            worker.join();
        });
        delivery.join();
    }
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void DeliveryRate(benchmark::State& state) {
    OpenDevice device;
    if (!device.ok) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> batch;
    for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), kResponse.begin(), kResponse.end());
    responses = 0;
    int target = 0;
    double librarySeconds = 0, floorSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        floorBatch();
        floorSeconds += secondsSince(start);
        start = Clock::now();
        target += kBatch;
        if (!device.peer.send(batch) || !waitResponses(target)) {
            state.SkipWithError("messages missing");
            break;
        }
        librarySeconds += secondsSince(start);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    if (librarySeconds > 0 && floorSeconds > 0) {
        state.counters["library_per_s"] = n / librarySeconds;
        state.counters["floor_per_s"] = n / floorSeconds;
        state.counters["vs_floor"] = floorSeconds / librarySeconds;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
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

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void RoundTrip(benchmark::State& state) {
    EchoPeer plainEcho, libraryEcho;
    PeerLink client = plainClient(plainEcho);
    OnDeviceResponseMessage(&onResponse);
    setConnectionType(1);
    setAddress(libraryEcho.listener.address().c_str());
    openDevice();
    if (!client.valid() || !isDeviceConnected()) {
        state.SkipWithError("open failed");
        closeDevice();
        OnDeviceResponseMessage(nullptr);
        return;
    }
    responses = 0;
    int target = 0;
    std::vector<double> plain, threaded, library;
    for (auto _ : state) {
        for (bool twoThreads : {false, true}) {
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
            (twoThreads ? threaded : plain).push_back(microsecondsSince(start));
        }
        const auto start = Clock::now();
        ++target;
        if (sendDataBytes(kResponse.data(), static_cast<int>(kResponse.size())) != 0 || !waitResponses(target)) {
            state.SkipWithError("no response");
            break;
        }
        library.push_back(microsecondsSince(start));
    }
    closeDevice();
    OnDeviceResponseMessage(nullptr);
    const double p50 = percentile(plain, 0.5), p99 = percentile(plain, 0.99);
    state.counters["plain_p50_us"] = p50;
    state.counters["plain_p99_us"] = p99;
    state.counters["plain2t_p50_us"] = percentile(threaded, 0.5);
    state.counters["plain2t_p99_us"] = percentile(threaded, 0.99);
    state.counters["library_p50_us"] = percentile(library, 0.5);
    state.counters["library_p99_us"] = percentile(library, 0.99);
    if (p50 > 0 && p99 > 0) {
        state.counters["p50_ratio"] = percentile(library, 0.5) / p50;
        state.counters["p99_ratio"] = percentile(library, 0.99) / p99;
    }
}

}  // namespace

BENCHMARK(DeliveryRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(RoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

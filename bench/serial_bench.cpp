// Request/response round trip over a pseudo-terminal. The test plays an echo
// device on the master side; the baseline is a plain raw-mode round trip on
// the slave (write a frame, poll and read until its end byte), measured in
// the same run. SerialConnection goes through the transport alone,
// SerialDevice through the C interface (openDevice, sendDataBytes, the
// data-bytes callback, with the device object's worker per delivery). Each
// reports p50/p99 in microseconds and as ratios to the baseline's (run
// SerialPlain first, the default order).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tavim/TAVIM.h>

#include "echo_pty.h"
#include "transport/transports.h"

namespace {

using Clock = std::chrono::steady_clock;

using tavim::bench::EchoPty;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double baselineP50 = 0, baselineP99 = 0;

// The baseline keeps its figures from its last (the reported) run.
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

const std::vector<uint8_t> kRequest = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x02, 0xAA, 0xBB};

void SerialPlain(benchmark::State& state) {
    EchoPty device;
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    // The same line the library writes for kRequest.
    std::string frame;
    for (uint8_t b : kRequest) {
        const char* hex = "0123456789ABCDEF";
        frame += hex[b >> 4];
        frame += hex[b & 15];
    }
    frame += '\n';
    std::vector<double> us;
    char buffer[256];
    for (auto _ : state) {
        const auto start = Clock::now();
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) state.SkipWithError("write");
        size_t got = 0;
        bool end = false;
        while (!end) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                state.SkipWithError("no echo");
                break;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) end = end || buffer[i] == '\n';
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    report(state, us, true);
}

struct Arrival {
    std::atomic<int> count{0};
    static void onData(iConnection*, uint8_t*, int, void* context) {
        auto* self = static_cast<Arrival*>(context);
        self->count.fetch_add(1);
        self->count.notify_one();
    }
};

void SerialConnection(benchmark::State& state) {
    EchoPty device;
    Arrival arrival;
    tavim::OpenOptions options;
    options.callbacks.data = &Arrival::onData;
    options.callbacks.dataContext = &arrival;
    iConnection* connection = tavim::createSerialConnection(("PORT=" + device.path()).c_str(), options);
    if (connection == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const int before = arrival.count.load();
        const auto start = Clock::now();
        if (connection->sendData(kRequest.data(), static_cast<int>(kRequest.size()), 0) != 0) state.SkipWithError("send");
        // The reply arrives on the reader thread; wait for its count to move.
        for (int now = arrival.count.load(); now == before; now = arrival.count.load()) arrival.count.wait(now);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    connection->close();
    delete connection;
    report(state, us, false);
}

std::atomic<int> hostArrivals{0};
void onHostBytes(void*, uint8_t*, int) {
    hostArrivals.fetch_add(1);
    hostArrivals.notify_one();
}

void SerialDevice(benchmark::State& state) {
    EchoPty device;
    OnDeviceDataBytes(&onHostBytes);
    setConnectionType(2);
    setAddress(("Serial://PORT=" + device.path()).c_str());
    openDevice();
    if (!isDeviceConnected()) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const int before = hostArrivals.load();
        const auto start = Clock::now();
        if (sendDataBytes(kRequest.data(), static_cast<int>(kRequest.size())) != 0) state.SkipWithError("send");
        for (int now = hostArrivals.load(); now == before; now = hostArrivals.load()) hostArrivals.wait(now);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    closeDevice();
    OnDeviceDataBytes(nullptr);
    report(state, us, false);
}

}  // namespace

BENCHMARK(SerialPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SerialConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SerialDevice)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

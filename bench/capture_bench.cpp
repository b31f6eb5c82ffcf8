// Cost of recording one message into a running capture, beside plain code
// doing the least a recorder must: copy the message with a timestamp into a
// buffer. Record64 runs the capture's Source::record on 64 B messages (the
// writer writes to a file in /tmp as it would); Plain64 appends the same
// bytes and a clock reading to a vector that is emptied when full.
// Threads(4) shows the cost when four devices record at once;
// RecordRun64 records runs of 16 messages at once (Source::recordViews: one
// lock and one time stamp per run), as a reader that hands out what one read
// brought in does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace {

using tavim::capture::Direction;
using tavim::capture::Source;

const std::vector<uint8_t> kMessage(64, 0xA5);

struct CaptureFile {
    std::string folder;
    std::string path;
    CaptureFile() {
        char name[] = "/tmp/tavim-capture-bench-XXXXXX";
        if (::mkdtemp(name) != nullptr) folder = name;
        path = folder + "/bench.pcapng";
    }
    ~CaptureFile() {
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
    }
};

void Record64(benchmark::State& state) {
    static CaptureFile* file = nullptr;
    if (state.thread_index() == 0) {
        file = new CaptureFile();
        std::string error;
        if (tavim::capture::start(file->path, &error) != tavim::capture::StartResult::started)
            state.SkipWithError(error.c_str());
    }
    Source source("IP://127.0.0.1:" + std::to_string(5000 + state.thread_index()), "TCP/IP");
    for (auto _ : state) source.record(Direction::inbound, kMessage.data(), kMessage.size());
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        tavim::capture::stop();
        delete file;
    }
}

void RecordRun64(benchmark::State& state) {
    CaptureFile file;
    std::string error;
    if (tavim::capture::start(file.path, &error) != tavim::capture::StartResult::started) {
        state.SkipWithError(error.c_str());
        return;
    }
    Source source("IP://127.0.0.1:5000", "TCP/IP");
    struct View {
        const uint8_t* bytes;
        std::size_t length;
    };
    constexpr std::size_t kRun = 16;
    std::vector<View> run(kRun, View{kMessage.data(), kMessage.size()});
    for (auto _ : state) source.recordViews(Direction::inbound, run.data(), run.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRun));
    tavim::capture::stop();
}

void Plain64(benchmark::State& state) {
    std::vector<uint8_t> buffer;
    buffer.reserve(4u << 20);
    for (auto _ : state) {
        if (buffer.size() + 128 > buffer.capacity()) buffer.clear();
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        const std::size_t at = buffer.size();
        buffer.resize(at + 8 + kMessage.size());
        std::memcpy(buffer.data() + at, &now, 8);
        std::memcpy(buffer.data() + at + 8, kMessage.data(), kMessage.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Plain64);
BENCHMARK(Record64);
BENCHMARK(RecordRun64);
BENCHMARK(Record64)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();

// Allocations per received message through the handle interface, counted by
// this program's own global operator new and malloc (libTAVIM.so takes both
// from the program: it links the C++ runtime dynamically, so its calls bind
// to the first definition in the process, which is this one).
//
// A loopback peer sends batches of numbered notifications; only the steady
// stream is counted (a first batch warms the buffers up), and nothing of this
// program allocates while it is counted, so every allocation counted is the
// library's. Cases: the message callback alone, the data callback alone,
// queue mode (tavim_receive on this thread into a fixed buffer), and the
// plain reader of handle_bench with a plain parse loop as the control (0:
// the harness adds none). Reports allocs_per_message and, with
// TAVIM_ALLOC_SITES=1 in the environment, prints where the allocations come
// from (the caller of operator new or malloc, as addr2line names it).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "handle_support.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

// Callers of the counted allocations: a small open-addressing table that
// needs no allocation of its own.
constexpr std::size_t kSites = 1024;
std::atomic<void*> siteAddress[kSites];
std::atomic<uint64_t> siteCount[kSites];

void noteSite(void* caller) {
    std::size_t slot = (reinterpret_cast<uintptr_t>(caller) >> 2) % kSites;
    for (std::size_t probe = 0; probe < kSites; ++probe, slot = (slot + 1) % kSites) {
        void* expected = nullptr;
        if (siteAddress[slot].compare_exchange_strong(expected, caller) || expected == caller) {
            siteCount[slot].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

inline void count(void* caller) {
    if (!counting.load(std::memory_order_relaxed)) return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    noteSite(caller);
}

void* newBytes(std::size_t size, void* caller) {
    count(caller);
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The C allocator, counted; operator new below goes to __libc_malloc so that
// one allocation counts once.
extern "C" void* malloc(size_t size) {
    count(__builtin_return_address(0));
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    count(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
    count(__builtin_return_address(0));
    return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }

void* operator new(std::size_t size) { return newBytes(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return newBytes(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count(__builtin_return_address(0));
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count(__builtin_return_address(0));
    return __libc_malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }

namespace {

using namespace tavim::bench;
using tavim::test::LoopbackListener;
using tavim::test::PeerLink;

constexpr uint32_t kBatch = 20000;

void clearSites() {
    for (std::size_t i = 0; i < kSites; ++i) {
        siteAddress[i] = nullptr;
        siteCount[i] = 0;
    }
}

// Prints the counted callers, most frequent first, per million messages.
void printSites(const char* name, double messages) {
    const char* wanted = std::getenv("TAVIM_ALLOC_SITES");
    if (wanted == nullptr || *wanted != '1') return;
    std::multimap<uint64_t, void*, std::greater<>> sites;
    for (std::size_t i = 0; i < kSites; ++i) {
        if (siteAddress[i] != nullptr) sites.emplace(siteCount[i].load(), siteAddress[i].load());
    }
    std::fprintf(stderr, "%s: allocation sites (per message)\n", name);
    for (const auto& [n, address] : sites) {
        Dl_info info{};
        std::string where = "?";
        if (::dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
            char command[1024];
            std::snprintf(command, sizeof command, "addr2line -f -i -C -p -e '%s' 0x%lx 2>/dev/null", info.dli_fname,
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) -
                                                     reinterpret_cast<uintptr_t>(info.dli_fbase) - 1));
            // The library's own frames of the inlined chain, innermost first.
            where = std::string(info.dli_fname) + "\n";
            if (FILE* pipe = ::popen(command, "r")) {
                char line[4096];
                while (std::fgets(line, sizeof line, pipe) != nullptr) {
                    const std::string text = line;
                    if (text.find("/src/") != std::string::npos) where += "          " + text.substr(text.find_first_not_of(' '));
                }
                ::pclose(pipe);
            }
        }
        std::fprintf(stderr, "  %6.3f  %s", static_cast<double>(n) / messages, where.c_str());
    }
}

enum class Mode { message, data, queue, plain };

struct Sink {
    Arrivals arrivals;
    static void onData(tavim_device*, const uint8_t* bytes, int length, void* user) {
        static_cast<Sink*>(user)->arrivals.arrived(length == 18 ? numberIn(bytes + 14) : 0xFFFFFFFFu);
    }
    static void onMessage(tavim_device* device, const TAVIMMessageRecord* m, void* user) {
        Arrivals::onMessage(device, m, &static_cast<Sink*>(user)->arrivals);
    }
};

void AllocationsPerMessage(benchmark::State& state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    Sink sink;
    LoopbackListener listener;
    PeerLink peer, client;
    tavim_device* device = nullptr;
    std::unique_ptr<PlainReader> plainReader;
    if (mode == Mode::plain) {
        client = connectTo(listener.port());
        peer = listener.accept();
        plainReader = std::make_unique<PlainReader>(client.fd(), PlainReader::Parse::plainLoop, sink.arrivals);
    } else {
        tavim_events events = {};
        if (mode == Mode::message) events.message = &Sink::onMessage;
        if (mode == Mode::data) events.data = &Sink::onData;
        if (tavim_open(listener.address().c_str(), mode == Mode::queue ? nullptr : &events, &sink, &device) !=
            TAVIM_OK) {
            state.SkipWithError(tavim_last_error());
            return;
        }
        peer = listener.accept();
    }
    if (!peer.valid()) {
        state.SkipWithError("no link");
        return;
    }
    BatchSender sender;  // its thread starts before anything is counted
    uint8_t buffer[256];
    uint64_t target = 0;
    uint32_t next = 0;
    // Runs one batch through; in queue mode this thread takes the deliveries.
    const auto batchThrough = [&](const Bytes& batch) {
        target += kBatch;
        sink.arrivals.expect(target);
        sender.send(peer, batch);
        if (mode != Mode::queue) return sink.arrivals.waitFor(target);
        for (uint32_t i = 0; i < kBatch; ++i) {
            int length = 0;
            if (tavim_receive(device, 5000, buffer, sizeof buffer, &length) != TAVIM_OK || length != 18) return false;
            sink.arrivals.arrived(numberIn(buffer + 14));
        }
        return true;
    };
    const Bytes warmUp = numberedStream(next, kBatch);
    next += kBatch;
    bool ok = batchThrough(warmUp);
    clearSites();
    uint64_t counted = 0, messages = 0;
    for (auto _ : state) {
        if (!ok) break;
        const Bytes batch = numberedStream(next, kBatch);
        next += kBatch;
        const uint64_t before = allocations.load();
        counting = true;
        ok = batchThrough(batch);
        counting = false;
        counted += allocations.load() - before;
        messages += kBatch;
    }
    const uint64_t faults = sink.arrivals.faults();
    plainReader.reset();
    if (device != nullptr) tavim_close(device);
    if (!ok || faults != 0) {
        state.SkipWithError(!ok ? "messages missing" : "messages lost, doubled or out of order");
        return;
    }
    state.counters["allocs_per_message"] = static_cast<double>(counted) / static_cast<double>(messages);
    static const char* const names[] = {"message callback", "data callback", "queue mode", "plain reader"};
    printSites(names[state.range(0)], static_cast<double>(messages));
}

}  // namespace

BENCHMARK(AllocationsPerMessage)
    ->ArgName("mode")
    ->Arg(static_cast<int>(Mode::message))
    ->Arg(static_cast<int>(Mode::data))
    ->Arg(static_cast<int>(Mode::queue))
    ->Arg(static_cast<int>(Mode::plain))
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();

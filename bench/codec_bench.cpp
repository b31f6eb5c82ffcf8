// Parse and build of TAVIM messages, each beside a baseline measured in the
// same run: a bare walk of the same TLV bytes that copies the payload into a
// new buffer. Compare items/s of a case with its Baseline twin.
#include <benchmark/benchmark.h>
#include <tavim/TAVIM.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> exampleMessage(int payloadLength) {
    std::vector<uint8_t> payload(static_cast<size_t>(payloadLength));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    TAVIMMessageRecord* r = CreateTAVIMRequestMessage(1, 0x10, 0xC4, payload.data(), payloadLength);
    std::vector<uint8_t> bytes(r->messageBytes, r->messageBytes + r->messageLength);
    ReleaseTAVIMMessage(r);
    return bytes;
}

// The least a parser must do: step over the elements, find the payload, copy it.
uint8_t* bareWalk(const uint8_t* p, size_t n, size_t* payloadLength) {
    size_t i = 0;
    while (i + 1 < n) {
        const uint8_t tag = p[i++];
        size_t length = p[i++];
        if (length >= 0x80) {
            const size_t k = length & 0x7F;
            length = 0;
            for (size_t j = 0; j < k && i < n; ++j) length = (length << 8) | p[i++];
        }
        if (tag == 0xC4) {
            auto* copy = static_cast<uint8_t*>(std::malloc(length));
            std::memcpy(copy, p + i, length);
            *payloadLength = length;
            return copy;
        }
        i += length;
    }
    return nullptr;
}

void Parse(benchmark::State& state) {
    const auto bytes = exampleMessage(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TAVIMMessageRecord* r = CreateTAVIMMessageFromBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
        benchmark::DoNotOptimize(r->data);
        ReleaseTAVIMMessage(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void ParseBaseline(benchmark::State& state) {
    const auto bytes = exampleMessage(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t length = 0;
        uint8_t* payload = bareWalk(bytes.data(), bytes.size(), &length);
        benchmark::DoNotOptimize(payload);
        std::free(payload);
    }
    state.SetItemsProcessed(state.iterations());
}

void Build(benchmark::State& state) {
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        TAVIMMessageRecord* r = CreateTAVIMRequestMessage(1, 0x10, 0xC4, payload.data(),
                                                          static_cast<int32_t>(payload.size()));
        benchmark::DoNotOptimize(r->messageBytes);
        ReleaseTAVIMMessage(r);
    }
    state.SetItemsProcessed(state.iterations());
}

// The 13-byte example has a 2-byte payload, a 64-byte message a 51-byte one,
// the large case a 1 KiB payload.
BENCHMARK(Parse)->Arg(2)->Arg(51)->Arg(1024);
BENCHMARK(ParseBaseline)->Arg(2)->Arg(51)->Arg(1024);
BENCHMARK(Build)->Arg(2)->Arg(1024);
BENCHMARK(ParseBaseline)->Name("BuildBaseline")->Arg(2)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

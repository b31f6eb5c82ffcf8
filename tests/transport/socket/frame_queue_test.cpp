#include "transport/socket/frame_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <thread>
#include <vector>
#include "stream_bytes.h"

namespace {

using tavim::framequeue;
using tavim::BlockRef;
using tavim::FrameBatch;
using tavim::FrameView;
using namespace tavim::test::stream;
using namespace std::chrono_literals;

// Collects what a queue hands out; safe to wait on from the test thread.
struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> got;

    framequeue::FrameHandler handler() {
        return [this](Bytes frame) {
            std::lock_guard<std::mutex> hold(lock);
            got.push_back(std::move(frame));
            changed.notify_all();
        };
    }
    std::vector<Bytes> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return got;
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return got.size() >= count; });
    }
};

void feed(framequeue& q, const Bytes& chunk) {
    q.appendBytes(chunk.data(), static_cast<int>(chunk.size()));
    q.extractFrames();
}




struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> expected;
};

class FrameQueueCases : public ::testing::TestWithParam<Case> {};

TEST_P(FrameQueueCases, CutsTheStreamIntoMessages) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    for (const Bytes& chunk : GetParam().chunks) feed(q, chunk);
    EXPECT_EQ(frames.snapshot(), GetParam().expected);
}

const Bytes kLong256 = Bytes{0xC0, 0x01, 0x02, 0xC4, 0x82, 0x01, 0x00} + Bytes(256, 0x5A);

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameQueueCases,
    ::testing::Values(
        Case{"OneChunk", {kMessage}, {kMessage}},
        Case{"TwoInOneChunk", {kMessage + kMessage}, {kMessage, kMessage}},
        Case{"NoiseBeforeStart", {Bytes{0x01, 0xFF, 0x00} + kMessage}, {kMessage}},
        Case{"SplitAfterPayloadTag", {{0xC0, 0x01, 0x02, 0xC4}, {0x02, 0xAA, 0xBB}}, {kMessage}},
        Case{"ByteByByte",
             {{0xC0}, {0x01}, {0x02}, {0xC4}, {0x02}, {0xAA}, {0xBB}},
             {kMessage}},
        Case{"LongFormLength", {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}},
             {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC}}},
        Case{"TwoByteLengthSplit",
             {Bytes(kLong256.begin(), kLong256.begin() + 100), Bytes(kLong256.begin() + 100, kLong256.end())},
             {kLong256}},
        Case{"StructuredPayloadEnds", {{0xC0, 0x01, 0x03, 0xE0, 0x01, 0x7F, 0x55}}, {{0xC0, 0x01, 0x03, 0xE0, 0x01, 0x7F}}},
        Case{"LengthByte80IsEmpty", {{0xC0, 0x01, 0x02, 0xC4, 0x80}}, {{0xC0, 0x01, 0x02, 0xC4, 0x80}}},
        // A count with its top bit set reads as 0; more than four length
        // bytes shift the earlier ones out (here leaving 1).
        Case{"NegativeLengthIsEmpty", {{0xC0, 0x01, 0x02, 0xC4, 0x84, 0x80, 0x00, 0x00, 0x00}},
             {{0xC0, 0x01, 0x02, 0xC4, 0x84, 0x80, 0x00, 0x00, 0x00}}},
        Case{"FiveLengthBytes", {{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x07, 0x00, 0x00, 0x00, 0x01, 0xEE}},
             {{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x07, 0x00, 0x00, 0x00, 0x01, 0xEE}}},
        Case{"NoPayloadEndsAtNextStart", {kNoPayload + kMessage}, {kNoPayload, kMessage}},
        Case{"UnfinishedWaits", {{0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA}}, {}},
        Case{"NoStartAtAll", {{0x01, 0x02, 0x03}}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Message shapes that a whole read cuts in one tight walk and shapes that
// need the general one (five length bytes, a trailing C3 at the idle pass),
// each stream fed whole, split in two at every offset and byte by byte: a
// read that ends inside a message leaves its rest to the general walk, so
// both walks must cut alike. Bytes before a C0 are counted, never handed out.
struct Shape {
    const char* name;
    std::vector<Bytes> messages;  // handed out in this order
    Bytes noise;                  // goes in front of every message but the first
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

Bytes streamOf(const Shape& shape) {
    Bytes all;
    for (std::size_t i = 0; i < shape.messages.size(); ++i) {
        if (i > 0) all = all + shape.noise;
        all = all + shape.messages[i];
    }
    return all;
}

struct Cut {
    std::vector<Bytes> messages;
    std::size_t noise = 0;
    std::size_t unfinished = 0;
    // Noise bytes by how many messages were out when they were reported: the
    // counters and the debug lines show them among the messages.
    std::map<std::size_t, std::size_t> noiseAfter;
};

Cut cutInPieces(const Bytes& stream, const std::vector<std::size_t>& splits) {
    Cut cut;
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    q.setDiscardHandler([&](framequeue::Discard what, std::size_t count) {
        if (what == framequeue::Discard::beforeStart) {
            cut.noise += count;
            cut.noiseAfter[frames.snapshot().size()] += count;
        }
        if (what == framequeue::Discard::unfinished) cut.unfinished += count;
    });
    std::size_t from = 0;
    for (std::size_t to : splits) {
        if (to > from) feed(q, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                     stream.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
    }
    if (stream.size() > from) feed(q, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end()));
    q.runIdlePass();
    cut.messages = frames.snapshot();
    return cut;
}

const Bytes k64{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4, 0x32};
const Bytes kShort = k64 + Bytes(0x32, 0x5A);

class FrameShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(FrameShapes, EverySplitCutsAsTheWholeStreamDoes) {
    const Shape& shape = GetParam();
    const Bytes stream = streamOf(shape);
    const std::size_t noise = shape.noise.size() * (shape.messages.size() - 1);
    std::map<std::size_t, std::size_t> noiseAfter;
    for (std::size_t i = 1; i < shape.messages.size() && !shape.noise.empty(); ++i) noiseAfter[i] = shape.noise.size();
    std::vector<std::vector<std::size_t>> splits = {{}};
    for (std::size_t at = 1; at < stream.size(); ++at) splits.push_back({at});
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < stream.size(); ++at) everyByte.push_back(at);
    splits.push_back(everyByte);
    for (const auto& split : splits) {
        const Cut cut = cutInPieces(stream, split);
        const std::string where = split.size() == 1 ? "split at " + std::to_string(split[0])
                                  : split.empty()   ? "whole"
                                                    : "byte by byte";
        EXPECT_EQ(cut.messages, shape.messages) << where;
        EXPECT_EQ(cut.noise, noise) << where;
        EXPECT_EQ(cut.noiseAfter, noiseAfter) << where << ": noise reported out of stream order";
        EXPECT_EQ(cut.unfinished, 0u) << where;
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Walks, FrameShapes,
    ::testing::Values(
        Shape{"ShortPayloads", {kShort, kMessage, kShort, kMessage}, {}},
        Shape{"EveryLengthForm",
              {{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC},
               Bytes{0xC0, 0x01, 0x02, 0xC4, 0x82, 0x00, 0x90} + Bytes(0x90, 0x11),
               Bytes{0xC0, 0x01, 0x02, 0xC4, 0x83, 0x00, 0x01, 0x02} + Bytes(0x102, 0x22),
               Bytes{0xC0, 0x01, 0x02, 0xC4, 0x84, 0x00, 0x00, 0x00, 0x05} + Bytes(5, 0x33),
               {0xC0, 0x01, 0x02, 0xC4, 0x80},
               {0xC0, 0x01, 0x02, 0xC4, 0x84, 0x80, 0x00, 0x00, 0x00},
               kMessage},
              {}},
        Shape{"LongFormHeaders",
              {{0xC0, 0x81, 0x01, 0x02, 0xC1, 0x82, 0x00, 0x01, 0x07, 0xC4, 0x01, 0x09}, kShort},
              {}},
        // More length bytes than the usual walk reads: the general walk's.
        Shape{"FiveLengthBytes", {{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x07, 0x00, 0x00, 0x00, 0x01, 0xEE}, kShort}, {}},
        Shape{"StructuredPayload", {{0xC0, 0x01, 0x03, 0xE0, 0x02, 0x7F, 0x55}, kShort}, {}},
        Shape{"NoPayloadEndsAtTheNextStart", {kNoPayload, kShort, kNoPayload, kNoPayload, kMessage}, {}},
        Shape{"C0InsideValues",
              {{0xC0, 0x01, 0x02, 0xC1, 0x02, 0xC0, 0xC0, 0xC4, 0x03, 0xC0, 0x01, 0xC0}, kShort},
              {}},
        Shape{"NoiseBetweenMessages", {kShort, kMessage, kShort}, {0x01, 0xFF, 0x00, 0xC4}},
        Shape{"TrailingC3AtTheIdlePass", {kShort, kMessage, kNoPayload}, {}}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

// The block is reused from its start once emptied: what an earlier stream
// left past the end of the held bytes (here a C0 just after them) must not
// end the message that is still arriving.
TEST(FrameQueue, OldBytesPastTheHeldOnesAreNeverRead) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    feed(q, kNoPayload + kNoPayload);
    q.runIdlePass();
    ASSERT_EQ(frames.snapshot(), (std::vector<Bytes>{kNoPayload, kNoPayload}));
    q.clear();  // nothing holds the block now: the next bytes go to its start
    ASSERT_EQ(q.heldBytes(), 0u);

    feed(q, kNoPayload);  // the block's next byte is the old second C0
    EXPECT_EQ(frames.snapshot().size(), 2u) << "a message was cut before its next element came";
    const Bytes rest{0xC4, 0x01, 0x55};
    feed(q, rest);
    EXPECT_EQ(frames.snapshot(), (std::vector<Bytes>{kNoPayload, kNoPayload, kNoPayload + rest}));
}

TEST(FrameQueue, IdlePassDeliversATrailingC3MessageThenEmpties) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    feed(q, kNoPayload);
    EXPECT_TRUE(frames.snapshot().empty());
    q.runIdlePass();
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kNoPayload});
    EXPECT_EQ(q.heldBytes(), 0u);

    feed(q, {0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA});  // never finished
    q.runIdlePass();
    EXPECT_EQ(frames.snapshot().size(), 1u);
    EXPECT_EQ(q.heldBytes(), 0u);
}

TEST(FrameQueue, TimerDeliversAfterTheIdleDelay) {
    Frames frames;
    framequeue q(frames.handler(), 30ms);
    const auto start = std::chrono::steady_clock::now();
    feed(q, kNoPayload);
    ASSERT_TRUE(frames.waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kNoPayload});
}

TEST(FrameQueue, IdlePassKeepsBytesThatCameAfterItWasScheduled) {
    Frames frames;
    framequeue q(frames.handler(), 30ms);
    feed(q, {0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA});  // schedules the pass
    // Bytes arrive, but their extraction has not run when the pass is due:
    // the stream is busy, so the pass must leave them alone.
    const Bytes more{0xBB, 0xCC, 0xDD};
    q.appendBytes(more.data(), static_cast<int>(more.size()));
    ASSERT_EQ(q.heldBytes(), 9u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (q.idlePassesDue() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(q.idlePassesDue(), 1u);
    EXPECT_EQ(q.heldBytes(), 9u);  // still there, not thrown away
    feed(q, {0xEE});               // the last byte completes the message
    ASSERT_TRUE(frames.waitFor(1));
    EXPECT_EQ(frames.snapshot()[0], (Bytes{0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
}

TEST(FrameQueue, MessageAcrossTheRingEnd) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    // 7 header bytes + 8183 = 8190: afterwards the next byte goes to position 8190.
    feed(q, payloadMessage(8183));
    const Bytes crossing{0xC0, 0x01, 0x02, 0xC4, 0x81, 0x03, 0xAA, 0xBB, 0xCC};
    feed(q, Bytes(crossing.begin(), crossing.begin() + 3));
    feed(q, Bytes(crossing.begin() + 3, crossing.end()));
    const auto got = frames.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 8190u);
    EXPECT_EQ(got[1], crossing);
}

TEST(FrameQueue, MoreThanTheRingInOneAppendLosesNothing) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    Bytes burst;
    std::vector<Bytes> expected;
    for (int i = 0; burst.size() < 3 * framequeue::kRingSize; ++i) {
        expected.push_back(payloadMessage(static_cast<size_t>(i % 200), static_cast<uint8_t>(i)));
        burst.insert(burst.end(), expected.back().begin(), expected.back().end());
    }
    feed(q, burst);
    EXPECT_EQ(frames.snapshot(), expected);
    EXPECT_EQ(q.heldBytes(), 0u);
}

// Streams with messages longer than the baseline buffer, each fed whole, in
// chunks like the socket reader's and in small ones.
constexpr size_t kMiB = 1024 * 1024;
static_assert(framequeue::kMaxMessageSize == kMiB);

// A message without payload, size bytes long: one long C1 element and a C3.
Bytes trailingC3MessageOfSize(size_t size) {
    const size_t value = size - 11;  // C0 01 02, C1 83 xx xx xx, C3 01 00
    Bytes m = Bytes{0xC0, 0x01, 0x02, 0xC1} + lengthField(value);
    m.insert(m.end(), value, 0x22);
    return m + Bytes{0xC3, 0x01, 0x00};
}

// Many short elements, then a C4 payload.
Bytes manyElementsMessage(size_t elements) {
    Bytes m{0xC0, 0x01, 0x02};
    for (size_t i = 0; i < elements; ++i) m.insert(m.end(), {0xC1, 0x01, static_cast<uint8_t>(i)});
    return m + Bytes{0xC4, 0x02, 0xAA, 0xBB};
}

const Bytes kAnnouncesTwoMiB = Bytes{0xC0, 0x01, 0x02, 0xC4} + lengthField(2 * kMiB);

// An oversized C1 element of binary bytes, then the rest of the same message.
Bytes oversizedHeaderMessage() {
    return Bytes{0xC0, 0x01, 0x02, 0xC1} + lengthField(2 * kMiB) + binaryBytes(2 * kMiB, 9) +
           Bytes{0xC3, 0x01, 0xC0, 0xC4, 0x03, 0xC0, 0x01, 0x02};
}


struct LongCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> expected;
    bool grows;     // false: the buffer never leaves its baseline size
    bool idlePass;  // the last message ends only with the idle pass
};

const std::vector<LongCase>& longCases() {
    static const std::vector<LongCase> cases = [] {
        const Bytes payload8200 = payloadMessage(8200);
        const Bytes ringTimesThree = payloadMessage(3 * framequeue::kBaselineSize);
        const Bytes oneMiB = messageOfSize(kMiB, 0x33);
        const Bytes oneMiBC3 = trailingC3MessageOfSize(kMiB);
        const Bytes elements = manyElementsMessage(300000);
        return std::vector<LongCase>{
            {"Payload8200", payload8200 + kMessage, {payload8200, kMessage}, true, false},
            {"ThreeTimesTheBaseline", kMessage + ringTimesThree + kMessage, {kMessage, ringTimesThree, kMessage}, true,
             false},
            {"ExactlyOneMiB", oneMiB + kMessage, {oneMiB, kMessage}, true, false},
            {"TwoOfOneMiB", oneMiB + oneMiB, {oneMiB, oneMiB}, true, false},
            {"ManyElements", elements + kMessage, {elements, kMessage}, true, false},
            // Only the next C0 shows where it ends: the buffer holds that too.
            {"OneMiBEndingAtTheNextStart", oneMiBC3 + kMessage, {oneMiBC3, kMessage}, true, false},
            {"OneMiBEndingInC3OnAnIdleStream", kMessage + oneMiBC3, {kMessage, oneMiBC3}, true, true},
            // Over the limit by its length field: dropped before it is buffered.
            {"AnnouncesTwoMiB", payloadMessage(2 * kMiB) + kMessage, {kMessage}, false, false},
            // What follows an announcement belongs to the message announced,
            // C0 bytes and whole messages in a binary payload as well.
            {"AnnouncesTwoMiBAndStops", kAnnouncesTwoMiB + Bytes(100, 0x11) + kMessage, {}, false, false},
            {"OneByteOverTheLimit", messageOfSize(kMiB + 1) + kMessage, {kMessage}, false, false},
            {"BinaryPayloadOneMiBPlusOne", binaryPayloadMessage(kMiB + 1) + kMarker, {kMarker}, false, false},
            {"BinaryPayloadFourMiB", kMarker + binaryPayloadMessage(4 * kMiB) + kMarker + kMessage,
             {kMarker, kMarker, kMessage}, false, false},
            {"TwoBinaryPayloadsInARow", binaryPayloadMessage(kMiB + 1) + binaryPayloadMessage(2 * kMiB) + kMarker,
             {kMarker}, false, false},
            {"OversizedHeaderElement", oversizedHeaderMessage() + kMarker, {kMarker}, false, false},
            // A length form the codec does not read (five length bytes) is no
            // announcement: the queue goes on from the next C0, as before.
            {"UnreadableLengthForm", Bytes{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x01, 0x7F, 0x00, 0x00, 0x00} + kMarker,
             {kMarker}, false, false},
            // After a skipped element the bytes do not go on as elements: the
            // queue goes on from the next C0 after them.
            {"NoElementAfterTheSkip",
             Bytes{0xC0, 0x01, 0x02, 0xC1} + lengthField(2 * kMiB) + binaryBytes(2 * kMiB, 11) +
                 Bytes{0x55, 0x86, 0x01, 0x02} + kMarker,
             {kMarker}, false, false},
            // Over the limit only by the element after the last that fits.
            {"ElementPastTheLimit", trailingC3MessageOfSize(kMiB + 1) + kMessage, {kMessage}, true, false},
        };
    }();
    return cases;
}

struct Chunking {
    const char* name;
    size_t largest;  // 0: the whole stream in one append
};
void PrintTo(const Chunking& c, std::ostream* out) { *out << c.name; }

class LongMessages : public ::testing::TestWithParam<std::tuple<size_t, Chunking>> {};

TEST_P(LongMessages, DeliveredWholeUpToTheLimitAndTheBufferShrinksBack) {
    const LongCase& c = longCases()[std::get<0>(GetParam())];
    const size_t largest = std::get<1>(GetParam()).largest;
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    std::mt19937 random(static_cast<uint32_t>(std::get<0>(GetParam()) * 131 + largest));
    size_t mostBuffered = 0;
    for (size_t at = 0; at < c.stream.size();) {
        const size_t n = largest == 0 ? c.stream.size() : std::min(c.stream.size() - at, 1 + random() % largest);
        q.appendBytes(c.stream.data() + at, static_cast<int>(n));
        q.extractFrames();
        at += n;
        mostBuffered = std::max(mostBuffered, q.bufferSize());
        ASSERT_LE(q.heldBytes(), framequeue::kMaxBufferSize);
    }
    if (c.idlePass) q.runIdlePass();
    const auto got = frames.snapshot();
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.expected[i]) << "message " << i;
    EXPECT_EQ(q.heldBytes(), 0u);
    EXPECT_EQ(q.bufferSize(), framequeue::kBaselineSize);
    EXPECT_LE(mostBuffered, framequeue::kMaxBufferSize);
    if (!c.grows) {
        EXPECT_EQ(mostBuffered, framequeue::kBaselineSize);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LongMessages,
    ::testing::Combine(::testing::Range<size_t>(0, longCases().size()),
                       ::testing::Values(Chunking{"Whole", 0}, Chunking{"ReaderChunks", framequeue::kRingSize},
                                         Chunking{"SmallChunks", 300})),
    [](const ::testing::TestParamInfo<std::tuple<size_t, Chunking>>& info) {
        return std::string(longCases()[std::get<0>(info.param)].name) + "_" + std::get<1>(info.param).name;
    });

TEST(FrameQueue, ASkipTheStreamDoesNotFinishEndsWhenItFallsIdle) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    feed(q, kAnnouncesTwoMiB + binaryBytes(5000, 3));
    q.runIdlePass();
    feed(q, kMarker);
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kMarker});

    // clear ends one as well: the next stream starts afresh.
    feed(q, kAnnouncesTwoMiB + binaryBytes(5000, 4));
    q.clear();
    feed(q, kMarker);
    EXPECT_EQ(frames.snapshot(), (std::vector<Bytes>{kMarker, kMarker}));

    // The owner's timer: the pass falls due while the skip waits for bytes.
    framequeue timed(frames.handler(), 20ms, framequeue::IdleTimer::byOwner);
    feed(timed, kAnnouncesTwoMiB + binaryBytes(100, 5));
    ASSERT_TRUE(timed.idleDeadline().has_value());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (timed.idlePassesDue() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_until(*timed.idleDeadline() + 1ms);
        timed.runDueIdlePass();
    }
    feed(timed, kMarker);
    EXPECT_EQ(frames.snapshot(), (std::vector<Bytes>{kMarker, kMarker, kMarker}));
}

TEST(FrameQueue, TheBufferGrowsOnlyForTheLongMessageAndShrinksOnceItIsOut) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    EXPECT_EQ(q.bufferSize(), framequeue::kBaselineSize);
    // Longer than the baseline, and its first part already is.
    const Bytes longOne = payloadMessage(framequeue::kBaselineSize * 5 / 2);
    const std::size_t part = framequeue::kBaselineSize * 15 / 8;
    feed(q, Bytes(longOne.begin(), longOne.begin() + static_cast<std::ptrdiff_t>(part)));
    EXPECT_GT(q.bufferSize(), framequeue::kBaselineSize);
    EXPECT_EQ(q.heldBytes(), part);
    // The rest, and the first bytes of a short message that stay held.
    feed(q, Bytes(longOne.begin() + static_cast<std::ptrdiff_t>(part), longOne.end()) + Bytes(kMessage.begin(), kMessage.begin() + 4));
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{longOne});
    EXPECT_EQ(q.bufferSize(), framequeue::kBaselineSize);
    EXPECT_EQ(q.heldBytes(), 4u);
    feed(q, Bytes(kMessage.begin() + 4, kMessage.end()));
    EXPECT_EQ(frames.snapshot(), (std::vector<Bytes>{longOne, kMessage}));

    // An unfinished long message that the idle pass or clear throws away.
    feed(q, Bytes(longOne.begin(), longOne.begin() + static_cast<std::ptrdiff_t>(part)));
    EXPECT_GT(q.bufferSize(), framequeue::kBaselineSize);
    q.runIdlePass();
    EXPECT_EQ(q.bufferSize(), framequeue::kBaselineSize);
    feed(q, Bytes(longOne.begin(), longOne.begin() + static_cast<std::ptrdiff_t>(part)));
    q.clear();
    EXPECT_EQ(q.bufferSize(), framequeue::kBaselineSize);
    EXPECT_EQ(q.heldBytes(), 0u);
    EXPECT_EQ(frames.snapshot().size(), 2u);
}

#ifndef _WIN32
TEST(FrameQueue, ADroppedMessageIsNamedOnTheDebugOutput) {
    Frames frames;
    framequeue q(frames.handler(), 0ms);
    const bool wasSet = std::getenv("TAVIM_DEBUG") != nullptr;
    ::setenv("TAVIM_DEBUG", "1", 0);
    ::testing::internal::CaptureStderr();
    feed(q, kAnnouncesTwoMiB + binaryBytes(2 * kMiB, 1) + kMessage);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (!wasSet) ::unsetenv("TAVIM_DEBUG");
    EXPECT_NE(said.find("framequeue: message longer than 1048576 bytes"), std::string::npos) << said;
    EXPECT_EQ(frames.snapshot(), std::vector<Bytes>{kMessage});
}
#endif

// The handler runs with the queue's lock released: it may ask what is held
// and end the stream (a close from inside a delivery) on the reader's own
// thread and on the idle timer's; messages found but not yet handed out go
// with clear. Under the lock these calls deadlocked.
TEST(FrameQueue, TheHandlerMayCallBackIntoTheQueue) {
    const Bytes first = payloadMessage(3, 0x01), second = payloadMessage(3, 0x02);
    for (const auto delay : {0ms, 20ms}) {
        SCOPED_TRACE(delay.count());
        std::vector<Bytes> got;
        std::mutex lock;
        std::condition_variable changed;
        framequeue* queue = nullptr;
        framequeue q(
            [&](Bytes frame) {
                EXPECT_GE(queue->bufferSize(), framequeue::kBaselineSize);
                queue->heldBytes();
                queue->clear();  // the second message, already found, goes with it
                std::lock_guard<std::mutex> hold(lock);
                got.push_back(std::move(frame));
                changed.notify_all();
            },
            delay);
        queue = &q;
        if (delay.count() == 0) {
            feed(q, first + second + kNoPayload);
            q.runIdlePass();
        } else {
            feed(q, kNoPayload);  // the timer's pass hands it out
        }
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 5s, [&] { return !got.empty(); }));
        EXPECT_EQ(got.front(), delay.count() == 0 ? first : kNoPayload);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(q.heldBytes(), 0u);
    }
}

// The discard handler runs with the queue's lock released too, on the thread
// that found the discard: the owner's extraction, an idle pass, the timer's
// pass, a receive that drops a message to make room. Here it asks another
// thread to look into the queue, which must answer while the handler waits.
TEST(FrameQueue, TheDiscardHandlerRunsWithTheLockReleased) {
    using Discard = framequeue::Discard;
    const Bytes unfinished{0xC0, 0x01, 0x02, 0xC4, 0x05, 0xAA};
    // Five length bytes announcing more than the limit: no announcement, so
    // the message is dropped up to the next C0.
    const Bytes noAnnouncement = Bytes{0xC0, 0x01, 0x02, 0xC4, 0x85, 0x00, 0x7F, 0xFF, 0xFF, 0xFF} + Bytes(50, 0x11);
    struct Way {
        const char* name;
        std::chrono::milliseconds idleDelay;
        std::function<void(framequeue&)> run;
        std::vector<std::pair<Discard, std::size_t>> expected;
    };
    const std::vector<Way> ways = {
        {"Extraction", 0ms, [](framequeue& q) { feed(q, Bytes{0x01, 0x02, 0x03} + kMessage); },
         {{Discard::beforeStart, 3}}},
        {"TooLong", 0ms, [&](framequeue& q) { feed(q, noAnnouncement + kMessage); },
         {{Discard::tooLong, noAnnouncement.size()}}},
        {"IdlePass", 0ms,
         [&](framequeue& q) {
             feed(q, unfinished);
             q.runIdlePass();
         },
         {{Discard::unfinished, unfinished.size()}}},
        {"TimersPass", 20ms, [&](framequeue& q) { feed(q, unfinished); }, {{Discard::unfinished, unfinished.size()}}},
        // Received without extracting until the buffer is full at its
        // largest: the receive that needs room then drops what it holds.
        {"ReceiveRoom", 0ms,
         [](framequeue& q) {
             while (q.bufferSize() < framequeue::kMaxBufferSize || q.heldBytes() < q.bufferSize()) {
                 auto [at, room] = q.receiveRoom(framequeue::kLeastRoom, framequeue::kRingSize);
                 std::memset(at, 0x11, room);
                 if (q.heldBytes() == 0) at[0] = 0xC0;
                 q.received(room);
             }
             q.receiveRoom(1, 1);
         },
         {{Discard::tooLong, framequeue::kMaxBufferSize}}},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<Discard, std::size_t>> got;
        std::vector<std::future<std::size_t>> asked;  // outlive the handler: a blocked one must not hold it
        framequeue* queue = nullptr;
        Frames frames;
        framequeue q(frames.handler(), way.idleDelay);
        q.setDiscardHandler([&](Discard what, std::size_t count) {
            asked.push_back(std::async(std::launch::async, [&] { return queue->heldBytes(); }));
            EXPECT_EQ(asked.back().wait_for(5s), std::future_status::ready) << "the handler holds the queue's lock";
            std::lock_guard<std::mutex> hold(lock);
            got.emplace_back(what, count);
            changed.notify_all();
        });
        queue = &q;
        way.run(q);
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 5s, [&] { return got.size() >= way.expected.size(); }));
        EXPECT_EQ(got, way.expected);
    }
}

// Messages still go out in stream order when the owner's extraction and the
// timer's idle pass meet.
TEST(FrameQueue, OrderHoldsBetweenTheReaderAndTheTimer) {
    Frames frames;
    framequeue q(frames.handler(), 1ms);
    std::vector<Bytes> expected;
    for (int i = 0; i < 200; ++i) {
        // A C3-ended message is out only after the idle pass or the next C0.
        const Bytes tagged{0xC0, 0x01, static_cast<uint8_t>(i), 0xC3, 0x01, 0x00};
        feed(q, tagged);
        expected.push_back(tagged);
        if (i % 7 == 0) std::this_thread::sleep_for(2ms);  // an idle gap: this one falls to the timer
    }
    q.runIdlePass();
    ASSERT_TRUE(frames.waitFor(expected.size()));
    EXPECT_EQ(frames.snapshot(), expected);
}

// Messages go out as views into the queue's block. A consumer that keeps a
// view (a queue of deliveries holds the block) must find its bytes as they
// came, however the queue goes on: through more reads into the same block,
// the move of an unfinished message to a fresh block, growth for a long
// message and shrinking back, an idle pass and clear. Both ways in: the
// reader's receive straight into the block and appendBytes.
TEST(FrameQueue, AHeldViewIsNeverWrittenOver) {
    for (const bool straightIn : {true, false}) {
        SCOPED_TRACE(straightIn ? "receiveRoom" : "appendBytes");
        struct Kept {
            BlockRef block;
            const uint8_t* bytes;
            std::size_t length;
        };
        std::vector<Kept> kept;
        framequeue q(framequeue::BatchHandler([&](const FrameBatch& batch) {
                         for (std::size_t i = 0; i < batch.count; ++i) {
                             const FrameView& f = batch.frames[i];
                             kept.push_back({BlockRef(f.block), f.bytes, f.length});
                         }
                     }),
                     0ms, framequeue::IdleTimer::byOwner);
        std::mt19937 random(7);
        std::vector<Bytes> sent;
        Bytes stream;
        for (int i = 0; i < 600; ++i) {
            const std::size_t size = i % 97 == 5 ? 3 * framequeue::kBaselineSize + i : 9 + random() % 600;
            sent.push_back(payloadMessage(size, static_cast<uint8_t>(i)));
            stream = stream + sent.back();
        }
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + random() % 40000);
            if (straightIn) {
                std::size_t done = 0;
                while (done < piece) {
                    const auto room = q.receiveRoom(framequeue::kLeastRoom, framequeue::kRingSize);
                    ASSERT_GE(room.second, framequeue::kLeastRoom);
                    const std::size_t n = std::min(room.second, piece - done);
                    std::memcpy(room.first, stream.data() + at + done, n);
                    q.received(n);
                    done += n;
                }
                q.extractFrames();
            } else {
                feed(q, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                              stream.begin() + static_cast<std::ptrdiff_t>(at + piece)));
            }
            at += piece;
        }
        // A trailing message the idle pass ends, then clear and more.
        const Bytes tail{0xC0, 0x01, 0x03, 0xC3, 0x01, 0x09};
        feed(q, tail);
        q.runIdlePass();
        q.clear();
        feed(q, sent.front());
        sent.push_back(tail);
        sent.push_back(sent.front());
        ASSERT_EQ(kept.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(Bytes(kept[i].bytes, kept[i].bytes + kept[i].length), sent[i]) << "message " << i;
        }
        EXPECT_EQ(q.bufferSize(), framequeue::kBaselineSize);
    }
}

TEST(FrameQueue, DestroyedWithAPassPending) {
    Frames frames;
    for (int i = 0; i < 20; ++i) {
        framequeue q(frames.handler(), 1ms);
        feed(q, kNoPayload);
    }  // each destruction ends its timer; sanitizers catch a pass on a dead queue
    SUCCEED();
}

}  // namespace

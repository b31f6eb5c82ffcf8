// Sorting of input reports and the joining of block series, report by report.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "transport/usb/input_reports.h"
#include "usb_reports.h"

namespace tavim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// What the sorter hands on for each report of a sequence (nullopt: nothing).
std::vector<std::optional<Bytes>> sortAll(const std::vector<Bytes>& reports) {
    // One sorter takes the whole sequence, so series state carries over from report to report,
    // while each call of sortAll starts without any.
    usb::InputReportSorter sorter;
    std::vector<std::optional<Bytes>> out;
    // Each report is copied, so the caller's sequence stays as given whatever happens to the
    // buffer passed to handle.
    for (Bytes r : reports) {
        auto payload = sorter.handle(r.data(), r.size());
        // A payload is only a pointer and a length, so its bytes are copied here, before r goes
        // out of scope and the next report is handled.
        if (payload) out.emplace_back(Bytes(payload->data, payload->data + payload->length));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

// The payload expected for a report handed on whole: everything after byte 0, the report ID. The
// report must hold at least one byte.
Bytes withoutId(const Bytes& report) { return Bytes(report.begin() + 1, report.end()); }

// The markers sit at fixed places: C0 at byte 1, C1 at byte 4, C2 at byte 7 and, in a block, C4 at
// byte 10. A report counts as a block when byte 6 is 01 and byte 9 is 10. Each case gets its own
// sorter, so no case depends on an earlier one.
TEST(InputReportSorter, SortsSingleReportsByTheirLeadingBytes) {
    const Bytes raw = padded({0x02, 0xAA, 0xBB});
    const Bytes message = padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC2, 0x01, 0x05, 0xC4, 0x01, 0x7F});
    // Byte 6 is 01 as in a block, but byte 9 is 11 instead of 10, so the report passes whole. Its
    // ID 3 also shows that messages are not tied to report ID 1.
    const Bytes blockHeadersOtherC2 = padded({0x03, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x11});
    struct Case {
        const char* what;
        Bytes report;
        std::optional<Bytes> handedOn;
    } cases[] = {
        {"report 2 is raw data, padding included", raw, withoutId(raw)},
        {"report 2 even when it looks like a block", [] { auto b = blockReport(2, 1, {1}); return b; }(),
         withoutId(blockReport(2, 1, {1}))},
        {"a message in report 1", message, withoutId(message)},
        {"C1 01 without C2 10 is a whole message", blockHeadersOtherC2, withoutId(blockHeadersOtherC2)},
        {"byte 1 not C0", padded({0x01, 0xC1, 0x01, 0x02}), std::nullopt},
        {"C0 and C1 but no C2 at byte 7", padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC3}), std::nullopt},
        {"block headers without C4 at byte 10",
         padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xE0}), std::nullopt},
        {"report cut before C2", {0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00}, std::nullopt},
        {"block cut before its slice length", {0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x08},
         std::nullopt},
        {"a report of the ID byte alone", {0x01}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sortAll({c.report}), std::vector<std::optional<Bytes>>{c.handedOn});
    }
}

// The head announces 10 bytes. Block 2 brings the stored total to 4, block 1 to 8 and block 3 to
// 10, so only the last report yields a payload, ordered by block number and not by arrival.
TEST(InputReportSorter, JoinsSlicesOnceInBlockOrder) {
    const auto out = sortAll({headReport(10), blockReport(1, 2, {5, 6, 7, 8}), blockReport(1, 1, {1, 2, 3, 4}),
                              blockReport(1, 3, {9, 10})});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FALSE(out[0] || out[1] || out[2]);
    EXPECT_EQ(out[3], (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A series is delivered when the stored slices add up to exactly the announced length. With 4
// announced, a second copy of block 1 leaves the total at 2, and block 2 then completes it. With 2
// announced, slices of 3 and 1 bytes give 3 and then 4, never 2, so nothing comes out until a new
// head block resets the series.
TEST(InputReportSorter, SeriesCases) {
    const std::optional<Bytes> none;
    struct Case {
        const char* what;
        std::vector<Bytes> reports;
        // Needs one entry for each report, since sortAll records a result, empty or not, for every
        // report it handles.
        std::vector<std::optional<Bytes>> handedOn;
    } cases[] = {
        {"a block before any head block is dropped; a later head starts normally",
         {blockReport(1, 1, {9, 9}), headReport(2), blockReport(1, 1, {1, 2})},
         {none, none, Bytes{1, 2}}},
        {"a repeated block number replaces the first copy",
         {headReport(4), blockReport(1, 1, {7, 7}), blockReport(1, 1, {1, 2}), blockReport(1, 2, {3, 4})},
         {none, none, none, Bytes{1, 2, 3, 4}}},
        {"a head block announcing 0 starts no series",
         {headReport(0), blockReport(1, 1, {1, 2})},
         {none, none}},
        {"a head block in the middle of a series starts a new one",
         {headReport(6), blockReport(1, 1, {1, 2}), headReport(3), blockReport(1, 2, {7, 8, 9})},
         {none, none, none, Bytes{7, 8, 9}}},
        {"a series with more bytes than announced waits until a new head block",
         {headReport(2), blockReport(1, 1, {1, 2, 3}), blockReport(1, 2, {4}), headReport(1), blockReport(1, 1, {5})},
         {none, none, none, none, Bytes{5}}},
        {"report ID 0 never starts a series",
         {headReport(2, 0), blockReport(1, 1, {1, 2})},
         {none, none}},
        {"inside a series, block 0 with another slice length is stored like any other",
         {headReport(3), blockReport(0, 0, {1}), blockReport(1, 1, {2, 3})},
         {none, none, Bytes{1, 2, 3}}},
        {"a slice longer than its report is dropped",
         {headReport(60), [] { auto b = blockReport(1, 1, Bytes(49, 1)); b[14] = 50; return b; }(),
          blockReport(1, 1, Bytes(49, 2)), blockReport(1, 2, Bytes(11, 3))},
         {none, none, none, [] { Bytes b(49, 2); b.insert(b.end(), 11, 3); return b; }()}},
        {"a single message between blocks passes while the series goes on",
         {headReport(2), padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC2, 0x01, 0x05}),
          blockReport(1, 1, {1, 2})},
         {none, withoutId(padded({0x01, 0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC2, 0x01, 0x05})), Bytes{1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sortAll(c.reports), c.handedOn);
    }
}

// The single byte announced arrives with block 1, which completes the series. Expected length and
// stored blocks must then both be back at 0, so block 2 finds no series to join and gives nothing.
TEST(InputReportSorter, SeriesEndsAfterDelivery) {
    usb::InputReportSorter sorter;
    for (Bytes r : {headReport(1), blockReport(1, 1, {4})}) sorter.handle(r.data(), r.size());
    EXPECT_EQ(sorter.expectedLength(), 0u);
    EXPECT_EQ(sorter.storedBlocks(), 0u);
    Bytes late = blockReport(1, 2, {5});
    EXPECT_FALSE(sorter.handle(late.data(), late.size()));
}

}  // namespace
}  // namespace tavim::test

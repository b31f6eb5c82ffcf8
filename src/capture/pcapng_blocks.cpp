/*
 * Lays out pcapng blocks in two ways. Section header, interface and statistics blocks grow in a
 * vector: begin leaves the length zero, fields and options follow, and finish patches it and
 * repeats it at the end. Packet blocks go straight into memory sized beforehand by
 * enhancedPacketBlockSize, whose sum has to match what writeEnhancedPacketBlock writes, byte for
 * byte. isOurCapture walks a header block's options to find the application text that
 * sectionHeaderBlock puts there.
 */
#include "capture/pcapng_blocks.h"

#include <cstring>
#include <string>

namespace tavim::capture {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kInterfaceStatistics = 0x00000005;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kEpbFlags = 2;
constexpr uint16_t kEpbDropCount = 4;
constexpr uint16_t kIsbIfDrop = 5;

// Appends count bytes (resize and copy: GCC 12 at -O3 warns falsely about
// vector::insert of a few bytes).
void putBytes(std::vector<uint8_t>& out, const void* bytes, std::size_t count) {
    // An empty text may come with a null pointer, which memcpy must not get even for zero bytes.
    if (count == 0) return;
    const std::size_t at = out.size();
    out.resize(at + count);
    std::memcpy(out.data() + at, bytes, count);
}
void put32(std::vector<uint8_t>& out, uint32_t v) { putBytes(out, &v, 4); }
void put16(std::vector<uint8_t>& out, uint16_t v) { putBytes(out, &v, 2); }
void put64(std::vector<uint8_t>& out, uint64_t v) { putBytes(out, &v, 8); }
// Rounds up the size of the whole vector, not of the last value; the two agree because each vector
// here holds one block that starts at offset 0.
void pad(std::vector<uint8_t>& out) { out.resize((out.size() + 3) & ~std::size_t{3}, 0); }
void option(std::vector<uint8_t>& out, uint16_t code, const void* value, std::size_t length) {
    put16(out, code);
    // The length leaves out the padding: a 13-byte text is noted as 13 but takes 16 bytes after
    // the 4-byte option head.
    put16(out, static_cast<uint16_t>(length));
    putBytes(out, value, length);
    pad(out);
}
void option(std::vector<uint8_t>& out, uint16_t code, std::string_view text) {
    // The length field has 16 bits, so a longer text is cut to 65535 bytes instead of its length
    // wrapping round.
    option(out, code, text.data(), text.size() > 0xFFFF ? 0xFFFF : text.size());
}
void endOptions(std::vector<uint8_t>& out) {
    put16(out, kOptEnd);
    put16(out, 0);
}

// Type and a length field to fill in at start; finish writes both lengths
// of the block that begins there.
std::size_t begin(std::vector<uint8_t>& out, uint32_t type) {
    const std::size_t start = out.size();
    put32(out, type);
    put32(out, 0);
    return start;
}
void finish(std::vector<uint8_t>& out, std::size_t start) {
    pad(out);
    // The added 4 is the closing length, not yet appended. A section header with a 13-byte
    // application text has 24 fixed bytes, 20 for the option and 4 for the end option: 48, so
    // total is 52.
    const auto total = static_cast<uint32_t>(out.size() - start + 4);
    std::memcpy(out.data() + start + 4, &total, 4);
    put32(out, total);
}

// The high word comes first in either byte order, which is why put64 would not do here.
void timestamp(std::vector<uint8_t>& out, uint64_t microseconds) {
    put32(out, static_cast<uint32_t>(microseconds >> 32));
    put32(out, static_cast<uint32_t>(microseconds));
}

uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t read16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace

std::vector<uint8_t> sectionHeaderBlock(std::string_view application) {
    std::vector<uint8_t> out;
    const std::size_t start = begin(out, kSectionHeader);
    put32(out, kByteOrderMagic);
    put16(out, 1);  // version 1.0
    put16(out, 0);
    put64(out, ~uint64_t{0});  // section length not given
    option(out, kShbUserAppl, application);
    endOptions(out);
    finish(out, start);
    return out;
}

std::vector<uint8_t> interfaceDescriptionBlock(uint16_t linkType, std::string_view name,
                                               std::string_view description) {
    std::vector<uint8_t> out;
    const std::size_t start = begin(out, kInterfaceDescription);
    put16(out, linkType);
    put16(out, 0);
    put32(out, 0);  // no snapshot length: whole messages
    option(out, kIfName, name);
    option(out, kIfDescription, description);
    endOptions(out);
    finish(out, start);
    return out;
}

namespace {

constexpr std::string_view kDropsBefore =
    " messages of this device before this one were not recorded (the capture writer fell behind)";

// Decimal digits of v into out (room for 20); their count.
std::size_t decimal(uint64_t v, char* out) {
    // The largest 64-bit number has 20 digits. They come out lowest first and are turned round
    // below; the do loop gives zero its one digit.
    char reversed[20];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

std::size_t enhancedPacketBlockSize(std::size_t count, uint64_t dropsBefore) {
    // Head, padded data, flags option, end option, closing length: 5 bytes of data make 28 + 8 + 8
    // + 4 + 4 = 52.
    std::size_t size = 28 + padded(count) + 8 + 4 + 4;
    if (dropsBefore > 0) {
        char digits[20];
        // The drop count option takes 12 bytes, the comment 4 and its padded text. For 12 drops
        // the text has 2 + 91 = 93 bytes, padded to 96, so the block grows by 112.
        size += 12 + 4 + padded(decimal(dropsBefore, digits) + kDropsBefore.size());
    }
    return size;
}

void writeEnhancedPacketBlock(uint8_t* p, uint32_t interfaceId, uint64_t microseconds, Direction direction,
                              const uint8_t* bytes, std::size_t count, uint64_t dropsBefore) {
    if (dropsBefore == 0) {
        writePlainPacketBlock(p, interfaceId, microseconds, direction, bytes, count);
        return;
    }
    const auto total = static_cast<uint32_t>(enhancedPacketBlockSize(count, dropsBefore));
    writePacketBlockHead(p, total, interfaceId, microseconds, count);
    p += 28;
    if (count > 0) std::memcpy(p, bytes, count);
    // The caller's memory may hold older bytes, so the padding is cleared here.
    std::memset(p + count, 0, padded(count) - count);
    p += padded(count);
    const uint16_t flagsOption[2] = {kEpbFlags, 4};
    const auto flags = static_cast<uint32_t>(direction);
    std::memcpy(p, flagsOption, 4);
    std::memcpy(p + 4, &flags, 4);
    p += 8;
    if (dropsBefore > 0) {
        const uint16_t dropOption[2] = {kEpbDropCount, 8};
        std::memcpy(p, dropOption, 4);
        std::memcpy(p + 4, &dropsBefore, 8);
        p += 12;
        // Holds the longest number and the sentence with no terminator, as the option carries its
        // length.
        char text[20 + kDropsBefore.size()];
        std::size_t length = decimal(dropsBefore, text);
        std::memcpy(text + length, kDropsBefore.data(), kDropsBefore.size());
        length += kDropsBefore.size();
        const uint16_t commentOption[2] = {kOptComment, static_cast<uint16_t>(length)};
        std::memcpy(p, commentOption, 4);
        std::memcpy(p + 4, text, length);
        std::memset(p + 4 + length, 0, padded(length) - length);
        p += 4 + padded(length);
    }
    // One zero word serves as the end option's code and length.
    const uint32_t tail[2] = {0 /* end of options */, total};
    std::memcpy(p, tail, sizeof tail);
}

std::vector<uint8_t> enhancedPacketBlock(uint32_t interfaceId, uint64_t microseconds, Direction direction,
                                         const uint8_t* bytes, std::size_t count, uint64_t dropsBefore) {
    std::vector<uint8_t> out(enhancedPacketBlockSize(count, dropsBefore));
    writeEnhancedPacketBlock(out.data(), interfaceId, microseconds, direction, bytes, count, dropsBefore);
    return out;
}

std::vector<uint8_t> interfaceStatisticsBlock(uint32_t interfaceId, uint64_t microseconds, uint64_t dropped) {
    std::vector<uint8_t> out;
    const std::size_t start = begin(out, kInterfaceStatistics);
    put32(out, interfaceId);
    timestamp(out, microseconds);
    // Both options are written even when dropped is 0, unlike the drop options of a packet block.
    option(out, kOptComment,
           std::to_string(dropped) + " messages of this device were not recorded (the capture writer fell behind)");
    option(out, kIsbIfDrop, &dropped, 8);
    endOptions(out);
    finish(out, start);
    return out;
}

bool isOurCapture(const uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count < 28) return false;
    // The magic is compared in this machine's byte order, so a capture written in the other order
    // gives false.
    if (read32(bytes) != kSectionHeader || read32(bytes + 8) != kByteOrderMagic) return false;
    const uint32_t total = read32(bytes + 4);
    // The whole header block has to be within count, which keeps the reads below inside bytes.
    if (total < 28 || total > count) return false;
    // Options begin after type, length, magic, version and section length (4 + 4 + 4 + 4 + 8), and
    // stop before the closing length.
    std::size_t p = 24;
    const std::size_t end = total - 4;
    while (p + 4 <= end) {
        const uint16_t code = read16(bytes + p);
        const uint16_t length = read16(bytes + p + 2);
        p += 4;
        if (code == kOptEnd || p + length > end) return false;
        // The first application option decides, and its text has to match in full, not just at its
        // start.
        if (code == kShbUserAppl)
            return std::string_view(reinterpret_cast<const char*>(bytes + p), length) == kUserApplication;
        p += (length + 3u) & ~3u;
    }
    return false;
}

}  // namespace tavim::capture

#include "capture/pcapng_blocks.h"

#include <cstring>
#include <string>

namespace tavim::capture {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kInterfaceStatistics = 0x00000005;
constexpr uint32_t kEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kEpbFlags = 2;
constexpr uint16_t kEpbDropCount = 4;
constexpr uint16_t kIsbIfDrop = 5;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}
void pad(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}
void option(std::vector<uint8_t>& out, uint16_t code, const void* value, std::size_t length) {
    put16(out, code);
    put16(out, static_cast<uint16_t>(length));
    const auto* p = static_cast<const uint8_t*>(value);
    out.insert(out.end(), p, p + length);
    pad(out);
}
void option(std::vector<uint8_t>& out, uint16_t code, std::string_view text) {
    option(out, code, text.data(), text.size() > 0xFFFF ? 0xFFFF : text.size());
}
void endOptions(std::vector<uint8_t>& out) {
    put16(out, kOptEnd);
    put16(out, 0);
}

// Type and a length field to fill in; finish writes both lengths.
std::vector<uint8_t> begin(uint32_t type, std::size_t reserve) {
    std::vector<uint8_t> out;
    out.reserve(reserve + 64);
    put32(out, type);
    put32(out, 0);
    return out;
}
std::vector<uint8_t> finish(std::vector<uint8_t> out) {
    pad(out);
    const auto total = static_cast<uint32_t>(out.size() + 4);
    std::memcpy(out.data() + 4, &total, 4);
    put32(out, total);
    return out;
}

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
    auto out = begin(kSectionHeader, application.size());
    put32(out, kByteOrderMagic);
    put16(out, 1);  // version 1.0
    put16(out, 0);
    put64(out, ~uint64_t{0});  // section length not given
    option(out, kShbUserAppl, application);
    endOptions(out);
    return finish(std::move(out));
}

std::vector<uint8_t> interfaceDescriptionBlock(uint16_t linkType, std::string_view name,
                                               std::string_view description) {
    auto out = begin(kInterfaceDescription, name.size() + description.size());
    put16(out, linkType);
    put16(out, 0);
    put32(out, 0);  // no snapshot length: whole messages
    option(out, kIfName, name);
    option(out, kIfDescription, description);
    endOptions(out);
    return finish(std::move(out));
}

std::vector<uint8_t> enhancedPacketBlock(uint32_t interfaceId, uint64_t microseconds, Direction direction,
                                         const uint8_t* bytes, std::size_t count, uint64_t dropsBefore) {
    auto out = begin(kEnhancedPacket, count);
    put32(out, interfaceId);
    timestamp(out, microseconds);
    put32(out, static_cast<uint32_t>(count));
    put32(out, static_cast<uint32_t>(count));
    if (count > 0) out.insert(out.end(), bytes, bytes + count);
    pad(out);
    const uint32_t flags = static_cast<uint32_t>(direction);
    option(out, kEpbFlags, &flags, 4);
    if (dropsBefore > 0) {
        option(out, kEpbDropCount, &dropsBefore, 8);
        option(out, kOptComment,
               std::to_string(dropsBefore) + " messages of this device before this one were not recorded "
                                             "(the capture writer fell behind)");
    }
    endOptions(out);
    return finish(std::move(out));
}

std::vector<uint8_t> interfaceStatisticsBlock(uint32_t interfaceId, uint64_t microseconds, uint64_t dropped) {
    auto out = begin(kInterfaceStatistics, 64);
    put32(out, interfaceId);
    timestamp(out, microseconds);
    option(out, kOptComment,
           std::to_string(dropped) + " messages of this device were not recorded (the capture writer fell behind)");
    option(out, kIsbIfDrop, &dropped, 8);
    endOptions(out);
    return finish(std::move(out));
}

bool isOurCapture(const uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count < 28) return false;
    if (read32(bytes) != kSectionHeader || read32(bytes + 8) != kByteOrderMagic) return false;
    const uint32_t total = read32(bytes + 4);
    if (total < 28 || total > count) return false;
    std::size_t p = 24;
    const std::size_t end = total - 4;
    while (p + 4 <= end) {
        const uint16_t code = read16(bytes + p);
        const uint16_t length = read16(bytes + p + 2);
        p += 4;
        if (code == kOptEnd || p + length > end) return false;
        if (code == kShbUserAppl)
            return std::string_view(reinterpret_cast<const char*>(bytes + p), length) == kUserApplication;
        p += (length + 3u) & ~3u;
    }
    return false;
}

}  // namespace tavim::capture

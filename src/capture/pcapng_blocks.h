#pragma once
// pcapng blocks as whole byte strings, in the byte order of the machine that
// writes them (readers follow the section header's byte-order mark).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tavim::capture {

// Link types of the interfaces: one per device, the messages as the host
// sees them; and one more per serial device, its frames as the line carried
// them (start byte, hex digits, CRC, end byte).
inline constexpr uint16_t kLinkTypeMessages = 147;    // LINKTYPE_USER0
inline constexpr uint16_t kLinkTypeSerialLine = 148;  // LINKTYPE_USER1

// The shb_userappl text that marks a capture of ours; a file that begins with
// a section header carrying it may be written over.
inline constexpr std::string_view kUserApplication = "TAVIM capture";

enum class Direction : uint8_t { inbound = 1, outbound = 2 };  // epb_flags bits 0-1

std::vector<uint8_t> sectionHeaderBlock(std::string_view application);
std::vector<uint8_t> interfaceDescriptionBlock(uint16_t linkType, std::string_view name,
                                               std::string_view description);
// One packet with a timestamp in microseconds since 1970. dropsBefore: records
// of this interface lost since the one before (0 writes no drop options).
std::vector<uint8_t> enhancedPacketBlock(uint32_t interfaceId, uint64_t microseconds, Direction direction,
                                         const uint8_t* bytes, std::size_t count, uint64_t dropsBefore);
// The same block laid out straight into out, which has room for
// enhancedPacketBlockSize(count, dropsBefore) bytes: this runs per message,
// so it builds nothing on the way.
std::size_t enhancedPacketBlockSize(std::size_t count, uint64_t dropsBefore);
void writeEnhancedPacketBlock(uint8_t* out, uint32_t interfaceId, uint64_t microseconds, Direction direction,
                              const uint8_t* bytes, std::size_t count, uint64_t dropsBefore);

// One 32-bit word of a block at out. Each word goes straight to its place:
// built on the stack and copied as a whole, the words cost a stalled load
// (the small stores cannot be forwarded to the wide load) on every packet.
inline void storeWord(uint8_t* out, uint32_t word) { std::memcpy(out, &word, 4); }

// A packet block's first 28 bytes: type, total length, interface, time,
// captured and original length (the same: nothing is cut).
inline void writePacketBlockHead(uint8_t* out, uint32_t total, uint32_t interfaceId, uint64_t microseconds,
                                 std::size_t count) {
    storeWord(out, 6 /* enhanced packet block */);
    storeWord(out + 4, total);
    storeWord(out + 8, interfaceId);
    storeWord(out + 12, static_cast<uint32_t>(microseconds >> 32));
    storeWord(out + 16, static_cast<uint32_t>(microseconds));
    storeWord(out + 20, static_cast<uint32_t>(count));
    storeWord(out + 24, static_cast<uint32_t>(count));
}

// The usual case, a block without drop options, inline: a batch of a read's
// messages lays out one per message back to back. Its size: the head (type,
// length, interface, time, both lengths), the data padded to 4, the flags
// option, the end option and the closing length.
inline std::size_t plainPacketBlockSize(std::size_t count) { return 28 + ((count + 3) & ~std::size_t{3}) + 16; }
inline void writePlainPacketBlock(uint8_t* out, uint32_t interfaceId, uint64_t microseconds, Direction direction,
                                  const uint8_t* bytes, std::size_t count) {
    const std::size_t data = (count + 3) & ~std::size_t{3};
    const auto total = static_cast<uint32_t>(28 + data + 16);
    writePacketBlockHead(out, total, interfaceId, microseconds, count);
    // The padding first, as one word that the data then covers in part.
    if (data != count) storeWord(out + 28 + data - 4, 0);
    if (count > 0) std::memcpy(out + 28, bytes, count);
    uint8_t* tail = out + 28 + data;
    // epb_flags (code 2, length 4) in the byte order of the machine, as
    // every other word.
    const uint16_t flagsOption[2] = {2, 4};
    uint32_t flagsHead = 0;
    std::memcpy(&flagsHead, flagsOption, 4);
    storeWord(tail, flagsHead);
    storeWord(tail + 4, static_cast<uint32_t>(direction));
    storeWord(tail + 8, 0 /* end of options */);
    storeWord(tail + 12, total);
}

// The interface's totals at the end: isb_ifdrop and a comment saying it.
std::vector<uint8_t> interfaceStatisticsBlock(uint32_t interfaceId, uint64_t microseconds, uint64_t dropped);

// True when bytes begin with a section header block whose shb_userappl is
// kUserApplication.
bool isOurCapture(const uint8_t* bytes, std::size_t count);

}  // namespace tavim::capture

#pragma once
// The serial line frame as a device sees it: optional start byte, the payload
// as hex digits, optional CRC-16/ARC as four hex digits, end byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dropped_bytes.h"

namespace tavim::sim {

struct LineSettings {
    bool hasStartByte = false;
    uint8_t startByte = 0x02;
    uint8_t endByte = 0x0A;
    bool crc = false;
};

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial 0, no final XOR.
uint16_t crc16Arc(const uint8_t* data, std::size_t length);

// One frame ready for the line: payload digits in upper case, CRC in lower case.
std::vector<uint8_t> encodeLine(const LineSettings& settings, const uint8_t* payload, std::size_t length);

// What the framer made of one frame.
struct LineFrame {
    enum class Kind { Payload, BadHex, BadCrc, Empty };
    Kind kind = Kind::Payload;
    std::vector<uint8_t> payload;  // the decoded payload without the CRC (Kind::Payload)
    std::string text;              // the frame text as it arrived, for the log
};

// Cuts received bytes into frames. Bytes before a configured start byte are
// noise and dropped; a line that grows past kMaxLine without its end byte is
// dropped so the buffer stays bounded.
class LineFramer {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    explicit LineFramer(LineSettings settings) : settings_(settings) {}
    // Appends bytes and returns every frame they completed, in order.
    std::vector<LineFrame> feed(const uint8_t* bytes, std::size_t count);
    // The bytes dropped since the last call without making a frame: before a
    // start byte, a line with no start byte, a line too long to keep.
    DroppedBytes takeDropped() { return dropped_.take(); }

private:
    LineFrame decode(std::string text) const;
    void drop(const std::string& text, std::size_t n) {
        dropped_.add(reinterpret_cast<const uint8_t*>(text.data()), n);
    }

    LineSettings settings_;
    std::string buffer_;
    DroppedBytes dropped_;
};

}  // namespace tavim::sim

#pragma once
// Byte strings of TAVIM messages as the socket tests send them down a stream.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tavim::test::stream {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A TLV element's length field: short form below 128, else the long form
// with two length bytes, three from 65536 on.
inline Bytes lengthField(std::size_t length) {
    if (length < 0x80) return {static_cast<uint8_t>(length)};
    if (length < 0x10000) return {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return {0x83, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length)};
}

// C0 01 02, then a C4 payload of payloadLength fill bytes.
inline Bytes payloadMessage(std::size_t payloadLength, uint8_t fill = 0x11) {
    return Bytes{0xC0, 0x01, 0x02, 0xC4} + lengthField(payloadLength) + Bytes(payloadLength, fill);
}

// A message with a C4 payload that is size bytes long in all (size >= 8 + 65536).
inline Bytes messageOfSize(std::size_t size, uint8_t fill = 0x11) { return payloadMessage(size - 8, fill); }

// A message that ends with its payload element.
inline const Bytes kMessage{0xC0, 0x01, 0x02, 0xC4, 0x02, 0xAA, 0xBB};
// A message without payload: it ends with a C3 element.
inline const Bytes kNoPayload{0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC3, 0x01, 0x00};

// Binary bytes as a payload may hold them: random, with whole messages and
// lone C0 bytes strewn in, which a reader that lost its place would hand out.
inline Bytes binaryBytes(std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(size);
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(random());
    for (std::size_t at = 0; at + kMessage.size() < size; at += 997) {
        std::copy(kMessage.begin(), kMessage.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        b[at + 500 < size ? at + 500 : at] = 0xC0;
    }
    return b;
}

// C0 01 02, then a C4 payload of binary bytes.
inline Bytes binaryPayloadMessage(std::size_t payloadLength, uint32_t seed = 7) {
    return Bytes{0xC0, 0x01, 0x02, 0xC4} + lengthField(payloadLength) + binaryBytes(payloadLength, seed);
}

// A message that tests send after a long one: nothing else may come out.
inline const Bytes kMarker{0xC0, 0x01, 0x4D, 0xC4, 0x04, 'M', 'A', 'R', 'K'};

}  // namespace tavim::test::stream

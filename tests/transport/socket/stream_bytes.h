#pragma once
// Byte strings of TAVIM messages as the socket tests send them down a stream.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavim::test::stream {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// C0 01 02, then a C4 payload of payloadLength fill bytes (long form from 128 on).
inline Bytes payloadMessage(std::size_t payloadLength, uint8_t fill = 0x11) {
    Bytes m{0xC0, 0x01, 0x02, 0xC4};
    if (payloadLength < 0x80) {
        m.push_back(static_cast<uint8_t>(payloadLength));
    } else {
        m.push_back(0x82);
        m.push_back(static_cast<uint8_t>(payloadLength >> 8));
        m.push_back(static_cast<uint8_t>(payloadLength));
    }
    m.insert(m.end(), payloadLength, fill);
    return m;
}

// A message that ends with its payload element.
inline const Bytes kMessage{0xC0, 0x01, 0x02, 0xC4, 0x02, 0xAA, 0xBB};
// A message without payload: it ends with a C3 element.
inline const Bytes kNoPayload{0xC0, 0x01, 0x02, 0xC1, 0x01, 0x00, 0xC3, 0x01, 0x00};

}  // namespace tavim::test::stream

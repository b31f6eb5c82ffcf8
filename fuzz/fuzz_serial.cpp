// Serial address parser and line framer on arbitrary input: no crash, no
// read outside a buffer, a parsed address always names a port, and the
// strict reading never takes an address otherwise than the lenient one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "transport/serial/serial_address.h"
#include "transport/serial/serial_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = tavim::parseSerialAddress(text);
    if (address && address->path.empty()) std::abort();
    // What the strict reading takes, the lenient one takes the same way.
    if (const auto strict = tavim::parseSerialAddress(text, nullptr, true)) {
        if (!address || strict->path != address->path || strict->line.baudRate != address->line.baudRate ||
            strict->line.dataBits != address->line.dataBits || strict->line.parity != address->line.parity ||
            strict->line.stopBits != address->line.stopBits || strict->framing.crc != address->framing.crc ||
            strict->framing.hasStartByte != address->framing.hasStartByte ||
            strict->framing.startByte != address->framing.startByte || strict->framing.endByte != address->framing.endByte)
            std::abort();
    }

    // The first bytes choose the framing and the chunk sizes; the rest is the line.
    tavim::SerialFraming framing;
    framing.hasStartByte = (data[0] & 1) != 0;
    framing.crc = (data[0] & 2) != 0;
    framing.startByte = data[1];
    framing.endByte = data[2];
    const std::size_t chunk = 1 + data[3] % 64;
    tavim::SerialFramer framer(framing);
    std::vector<uint8_t> payload;
    for (std::size_t at = 4; at < size; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        framer.append(data + at, n);
        for (;;) {
            const auto result = framer.next(payload);
            if (result == tavim::SerialFramer::Result::NeedMore) break;
            // A frame never decodes to more bytes than its text carried.
            if (result == tavim::SerialFramer::Result::Frame && (payload.empty() || payload.size() > size / 2))
                std::abort();
        }
        if (framer.pendingSize() > tavim::SerialFramer::kMaxPending + chunk) std::abort();
    }
    const auto frame = tavim::buildSerialFrame(framing, data, static_cast<int>(size > 256 ? 256 : size));
    if (frame.empty()) std::abort();
    return 0;
}

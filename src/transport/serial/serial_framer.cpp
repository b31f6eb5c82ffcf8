#include "transport/serial/serial_framer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "codec/hex_text.h"
#include "transport/serial/crc16.h"

namespace tavim {

void SerialFramer::append(const uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) return;
    // Drop what earlier frames used before the buffer grows.
    if (readPos_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_));
        scanPos_ -= readPos_;
        readPos_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    if (discarding_) discardOverflow();
}

// Drops the rest of an overlong frame: everything before the next end byte
// (which goes too) or the next start byte (which stays, it opens a frame).
void SerialFramer::discardOverflow() {
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_);
    const auto stop = std::find_if(begin, buffer_.end(), [&](uint8_t b) {
        return b == framing_.endByte || (framing_.hasStartByte && b == framing_.startByte);
    });
    if (stop == buffer_.end()) {
        buffer_.clear();
        readPos_ = scanPos_ = 0;
        return;
    }
    readPos_ = static_cast<std::size_t>(stop - buffer_.begin());
    if (*stop == framing_.endByte) ++readPos_;
    scanPos_ = readPos_;
    discarding_ = false;
}

SerialFramer::Result SerialFramer::next(std::vector<uint8_t>& payload) {
    for (;;) {
        const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(scanPos_);
        const auto end = std::find(begin, buffer_.end(), framing_.endByte);
        if (end == buffer_.end()) {
            scanPos_ = buffer_.size();
            if (pendingSize() > kMaxPending) {
                ++overflows_;
                discarding_ = true;
                readPos_ = scanPos_ = buffer_.size();
            }
            return Result::NeedMore;
        }
        const std::size_t endPos = static_cast<std::size_t>(end - buffer_.begin());
        std::string_view text(reinterpret_cast<const char*>(buffer_.data()) + readPos_, endPos - readPos_);
        if (observer_) observer_(buffer_.data() + readPos_, endPos + 1 - readPos_);
        readPos_ = scanPos_ = endPos + 1;
        lastFrameBytes_ = text.size() + 1;

        if (framing_.hasStartByte) {
            // Bytes before the start byte are line noise; no start byte, no frame.
            const std::size_t start = text.find(static_cast<char>(framing_.startByte));
            noiseBytes_ += start == std::string_view::npos ? text.size() : start;
            text = start == std::string_view::npos ? std::string_view{} : text.substr(start + 1);
        }
        // An odd digit at the end has no partner; it is dropped, so only
        // whole pairs are decoded.
        const std::size_t n = text.size() / 2;
        noiseBytes_ += text.size() % 2;
        if (n < 1) continue;
        payload.resize(n);
        int count = static_cast<int>(n);
        hexToBytes(text.substr(0, 2 * n), payload.data(), &count);
        if (!framing_.crc) return Result::Frame;
        if (n < 3) return Result::CrcFailed;
        const int expected = payload[n - 2] * 256 + payload[n - 1];
        payload.resize(n - 2);
        if (crc16(payload.data(), static_cast<int>(n - 2)) != expected) return Result::CrcFailed;
        return Result::Frame;
    }
}

std::string SerialFramer::pendingText() const {
    std::string text(buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_), buffer_.end());
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    }
    return text;
}

std::vector<uint8_t> buildSerialFrame(const SerialFraming& framing, const uint8_t* data, int length) {
    if (data == nullptr || length < 0) length = 0;
    std::vector<uint8_t> frame;
    frame.reserve(static_cast<std::size_t>(length) * 2 + 6);
    if (framing.hasStartByte) frame.push_back(framing.startByte);
    const std::string hex = bytesToHex(data, length);
    frame.insert(frame.end(), hex.begin(), hex.end());
    if (framing.crc) {
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(crc16(data, length)));
        frame.insert(frame.end(), digits, digits + 4);
    }
    frame.push_back(framing.endByte);
    return frame;
}

}  // namespace tavim

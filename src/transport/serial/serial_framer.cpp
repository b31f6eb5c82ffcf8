/*
 * Collects line bytes in one buffer and cuts it at each end byte into hex text, which is then
 * decoded to payload and checked against its CRC; the reverse direction builds a frame from a
 * payload. Bytes enter through space and commit, or append, which wraps the two. nextDigits and
 * decode, or next for both, take frames out. Three offsets into the buffer carry the state, with
 * readPos_ <= scanPos_ <= end_. Digits handed out point into that buffer, so they must be decoded
 * before space moves it.
 */
#include "transport/serial/serial_framer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codec/hex_text.h"
#include "transport/serial/crc16.h"

namespace tavim {

void SerialFramer::append(const uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) return;
    std::memcpy(space(count), bytes, count);
    commit(count);
}

uint8_t* SerialFramer::space(std::size_t count) {
    // Drop what earlier frames used before the buffer grows.
    if (readPos_ > 0) {
        // Only the unfinished tail moves, and all three offsets shift with it: readPos_ 10,
        // scanPos_ and end_ 14 become 0, 4 and 4. memmove because the two ranges may overlap.
        std::memmove(buffer_.data(), buffer_.data() + readPos_, end_ - readPos_);
        end_ -= readPos_;
        scanPos_ -= readPos_;
        readPos_ = 0;
    }
    if (buffer_.size() < end_ + count) buffer_.resize(end_ + count);
    return buffer_.data() + end_;
}

void SerialFramer::commit(std::size_t count) {
    if (count == 0) return;
    // Clamped so that end_ cannot pass the room space made.
    end_ = std::min(end_ + count, buffer_.size());
    if (discarding_) discardOverflow();
}

// Drops the rest of an overlong frame: everything before the next end byte
// (which goes too) or the next start byte (which stays, it opens a frame).
void SerialFramer::discardOverflow() {
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto stop = std::find_if(begin, last, [&](uint8_t b) {
        return b == framing_.endByte || (framing_.hasStartByte && b == framing_.startByte);
    });
    // No boundary yet: the buffer is emptied and discarding_ stays set, so the next commit
    // searches on.
    if (stop == last) {
        end_ = readPos_ = scanPos_ = 0;
        return;
    }
    readPos_ = static_cast<std::size_t>(stop - buffer_.begin());
    if (*stop == framing_.endByte) ++readPos_;
    scanPos_ = readPos_;
    discarding_ = false;
}

bool SerialFramer::nextDigits(std::string_view& digits) {
    for (;;) {
        const uint8_t* base = buffer_.data();
        const void* found = scanPos_ < end_ ? std::memchr(base + scanPos_, framing_.endByte, end_ - scanPos_) : nullptr;
        if (found == nullptr) {
            scanPos_ = end_;
            // Checked only when no end byte is buffered, so a longer frame whose end byte is
            // already there is still cut.
            if (pendingSize() > kMaxPending) {
                ++overflows_;
                discarding_ = true;
                // Emptying the pending range keeps one overlong frame from being counted again on
                // the next call.
                readPos_ = scanPos_ = end_;
            }
            return false;
        }
        const std::size_t endPos = static_cast<std::size_t>(static_cast<const uint8_t*>(found) - base);
        std::string_view text(reinterpret_cast<const char*>(base) + readPos_, endPos - readPos_);
        if (observer_) observer_(base + readPos_, endPos + 1 - readPos_);
        readPos_ = scanPos_ = endPos + 1;
        lastFrameBytes_ = text.size() + 1;

        // With start 02 and end 03, the bytes a b 02 4 1 4 03 give the digits "41" and three noise
        // bytes: a, b and the unpaired 4.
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
        digits = text.substr(0, 2 * n);
        return true;
    }
}

SerialFramer::Result SerialFramer::decode(std::string_view digits, uint8_t* out, std::size_t& length) const {
    const std::size_t n = digits.size() / 2;
    int count = static_cast<int>(n);
    hexToBytes(digits.substr(0, 2 * n), out, &count);
    length = n;
    if (!framing_.crc) return Result::Frame;
    // The CRC takes two bytes, so fewer than three leave no payload to check.
    if (n < 3) return Result::CrcFailed;
    // High byte first: 12 34 (hex) reads as 18 * 256 + 52 = 4660.
    const int expected = out[n - 2] * 256 + out[n - 1];
    length = n - 2;
    return crc16(out, static_cast<int>(n - 2)) == expected ? Result::Frame : Result::CrcFailed;
}

SerialFramer::Result SerialFramer::next(std::vector<uint8_t>& payload) {
    std::string_view digits;
    if (!nextDigits(digits)) return Result::NeedMore;
    payload.resize(digits.size() / 2);
    std::size_t length = 0;
    const Result result = decode(digits, payload.data(), length);
    payload.resize(length);
    return result;
}

std::string SerialFramer::pendingText() const {
    std::string text(buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    }
    return text;
}

std::vector<uint8_t> buildSerialFrame(const SerialFraming& framing, const uint8_t* data, int length) {
    if (data == nullptr || length < 0) length = 0;
    std::vector<uint8_t> frame;
    // Two digits per byte, plus at most six: start byte, four CRC digits, end byte.
    frame.reserve(static_cast<std::size_t>(length) * 2 + 6);
    if (framing.hasStartByte) frame.push_back(framing.startByte);
    const std::string hex = bytesToHex(data, length);
    frame.insert(frame.end(), hex.begin(), hex.end());
    if (framing.crc) {
        char digits[5];
        // The CRC covers the raw payload, not its hex text. Zero padding keeps it at four digits
        // (1a becomes "001a"), since decode takes the last two bytes as the CRC.
        std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(crc16(data, length)));
        frame.insert(frame.end(), digits, digits + 4);
    }
    frame.push_back(framing.endByte);
    return frame;
}

}  // namespace tavim

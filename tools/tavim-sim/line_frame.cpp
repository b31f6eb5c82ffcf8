/*
 * Turns payloads into lines of hex digits closed by an end byte, and cuts such lines out of a
 * received byte stream. feed collects bytes in buffer_, which outlives the call, so a line may
 * arrive in several pieces; decode then checks each cut line and classifies it. Start byte, end
 * byte and checksum come from the settings in both directions.
 */
#include "line_frame.h"

#include <cstdio>
#include <utility>

#include "codec/hex_text.h"

namespace tavim::sim {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: an even number of hex digits and nothing else.
bool strictHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        // On a bad digit, out keeps the bytes converted so far, so callers must go by the return
        // value.
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace

uint16_t crc16Arc(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> encodeLine(const LineSettings& settings, const uint8_t* payload, std::size_t length) {
    std::string text;
    if (settings.hasStartByte) text.push_back(static_cast<char>(settings.startByte));
    text += bytesToHex(payload, static_cast<int>(length));
    // The checksum covers the payload bytes, not their hex digits, and goes out high byte first:
    // 01 AB gives 0x2F40, written as 2f40.
    if (settings.crc) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04x", crc16Arc(payload, length));
        text += digits;
    }
    text.push_back(static_cast<char>(settings.endByte));
    return {text.begin(), text.end()};
}

std::vector<LineFrame> LineFramer::feed(const uint8_t* bytes, std::size_t count) {
    std::vector<LineFrame> frames;
    buffer_.append(reinterpret_cast<const char*>(bytes), count);
    std::size_t end;
    while ((end = buffer_.find(static_cast<char>(settings_.endByte))) != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (settings_.hasStartByte) {
            const std::size_t start = text.find(static_cast<char>(settings_.startByte));
            if (start == std::string::npos) {  // no start byte: noise, with its end byte
                drop(text + static_cast<char>(settings_.endByte), text.size() + 1);
                continue;
            }
            drop(text, start);
            text.erase(0, start + 1);
        }
        frames.push_back(decode(std::move(text)));
    }
    // Complete lines have been cut out by now, so the limit applies to the unfinished rest, which
    // would otherwise grow for as long as no end byte came.
    if (buffer_.size() > kMaxLine) {
        drop(buffer_, buffer_.size());
        buffer_.clear();
    }
    return frames;
}

LineFrame LineFramer::decode(std::string text) const {
    LineFrame frame;
    if (text.empty()) {
        frame.kind = LineFrame::Kind::Empty;
        return frame;
    }
    std::vector<uint8_t> bytes;
    if (!strictHex(text, bytes)) {
        frame.kind = LineFrame::Kind::BadHex;
    } else if (settings_.crc) {
        const std::size_t n = bytes.size();
        // For 01AB2f40, n is 4 and the checksum of 01 AB is compared with 0x2F40. The test for n <
        // 2 must come first, because n - 2 would wrap around.
        if (n < 2 || crc16Arc(bytes.data(), n - 2) != ((bytes[n - 2] << 8) | bytes[n - 1])) {
            frame.kind = LineFrame::Kind::BadCrc;
        } else {
            bytes.resize(n - 2);
            frame.payload = std::move(bytes);
        }
    } else {
        frame.payload = std::move(bytes);
    }
    // A rejected line keeps its text here while its payload stays empty.
    frame.text = std::move(text);
    return frame;
}

}  // namespace tavim::sim

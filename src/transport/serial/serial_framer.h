#pragma once
// Cuts the bytes read from a serial line into frames:
//     [start byte] payload as hex digits [CRC as 4 hex digits] end byte
// and builds such frames for sending.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/serial/serial_address.h"

namespace tavim {

class SerialFramer {
public:
    // Bytes kept while waiting for an end byte. A frame text longer than this
    // cannot be whole: at the bound the buffered bytes are discarded, and so
    // is everything after them up to the next end byte or, when frames have
    // one, the next start byte. Framing goes on from there.
    static constexpr std::size_t kMaxPending = 64 * 1024;

    enum class Result { Frame, CrcFailed, NeedMore };

    explicit SerialFramer(const SerialFraming& framing) : framing_(framing) {}

    // Adds bytes read from the line.
    void append(const uint8_t* bytes, std::size_t count);
    // The same without a copy: room for count bytes at the end of the
    // buffer, for a read to fill; commit(n) then adds the first n of them.
    // The room is valid until the next call of either.
    uint8_t* space(std::size_t count);
    void commit(std::size_t count);

    // Takes the next frame out of the buffer. Frame: payload holds the
    // decoded bytes (without the CRC). CrcFailed: a frame failed its check
    // (or was too short to carry one) and was dropped; the next call goes on
    // with what follows it. NeedMore: no whole frame is buffered. Frames that
    // decode to no byte are consumed silently.
    Result next(std::vector<uint8_t>& payload);

    // next() in two steps, for a caller that decodes into its own buffer:
    // nextDigits cuts the next frame that has at least one byte and gives
    // its digits (an even count, valid until the next space() or append());
    // false when no whole frame is buffered. decode writes the frame's
    // digits.size() / 2 bytes to out and sets length to its payload's size
    // (without the CRC): Frame or CrcFailed, as next() says.
    bool nextDigits(std::string_view& digits);
    Result decode(std::string_view digits, uint8_t* out, std::size_t& length) const;

    // What the framer threw away since the last call: bytes of line noise
    // before a start byte (and an odd digit), and overlong frames.
    std::size_t takeNoiseBytes() { return std::exchange(noiseBytes_, 0); }
    std::size_t takeOverflows() { return std::exchange(overflows_, 0); }
    // The line bytes of the frame the last next() took (end byte included).
    std::size_t lastFrameBytes() const { return lastFrameBytes_; }

    // Called by next() with the line bytes of each frame it cuts (noise
    // before the start byte and the end byte included), also those that
    // decode to nothing; the bytes are valid during the call. For captures.
    void observeLines(std::function<void(const uint8_t* line, std::size_t count)> observer) {
        observer_ = std::move(observer);
    }

    // The bytes waiting for their end byte, for diagnostics.
    std::string pendingText() const;
    std::size_t pendingSize() const { return end_ - readPos_; }

private:
    void discardOverflow();

    SerialFraming framing_;
    std::vector<uint8_t> buffer_;  // its first end_ bytes are the line's; the rest is room
    std::size_t end_ = 0;
    std::size_t readPos_ = 0;   // frames before this were taken
    std::size_t scanPos_ = 0;   // no end byte between readPos_ and this
    bool discarding_ = false;   // dropping the rest of an overlong frame
    std::size_t noiseBytes_ = 0;
    std::size_t overflows_ = 0;
    std::size_t lastFrameBytes_ = 0;
    std::function<void(const uint8_t*, std::size_t)> observer_;
};

// The line form of one payload: start byte (if any), two upper-case digits
// per byte, the CRC as four lower-case digits (if on), the end byte.
std::vector<uint8_t> buildSerialFrame(const SerialFraming& framing, const uint8_t* data, int length);

}  // namespace tavim

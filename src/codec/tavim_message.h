#pragma once
// The TAVIM message: built from numbers and a payload, or parsed from bytes.

#include <cstdint>
#include <memory>

#include <tavim/TAVIM.h>

namespace tavim {

inline constexpr int32_t kPayloadTag = 0xC4;             // 196
inline constexpr int32_t kConstructedPayloadTag = 0xE0;  // 224

class CTAVIMMessage {
public:
    // Build: C0 type, C1, C2, (C3 00 for types 2 and 3), then the payload
    // element when data is non-null and dataLength >= 1.
    CTAVIMMessage(int32_t messageType, int32_t headerC1, int32_t headerC2, int32_t dataTag, const uint8_t* data,
                  int32_t dataLength);
    // Parse: numbers and payload read from bytes, messageBytes a copy of them.
    // Never throws; a header number above int32 ends the parse at that point.
    CTAVIMMessage(const uint8_t* bytes, int32_t length);
    virtual ~CTAVIMMessage() = default;

    CTAVIMMessage(const CTAVIMMessage&) = delete;
    CTAVIMMessage& operator=(const CTAVIMMessage&) = delete;

    int32_t messageType = 0;
    int32_t headerC1 = 0;
    int32_t headerC2 = 0;
    int32_t headerC3 = 0;
    int32_t dataTag = kPayloadTag;
    std::unique_ptr<uint8_t[]> data;  // null when there is no payload
    int32_t dataLength = 0;
    std::unique_ptr<uint8_t[]> messageBytes;  // null when there are none
    int32_t messageLength = 0;
};

// What a parse reads from bytes, pointing into them (nothing is copied):
// the numbers, the payload and the whole message.
struct MessageView {
    int32_t messageType = 0;
    int32_t headerC1 = 0;
    int32_t headerC2 = 0;
    int32_t headerC3 = 0;
    int32_t dataTag = kPayloadTag;
    const uint8_t* data = nullptr;  // null when there is no payload
    int32_t dataLength = 0;
    const uint8_t* messageBytes = nullptr;  // null when there are none
    int32_t messageLength = 0;
};
// Parses bytes as CTAVIMMessage(bytes, length) does, into view. False when
// the parse stopped early (a negative length, null bytes, a header number out
// of int32 range): then only the numbers read before hold, and there is no
// payload and no message bytes.
bool parseMessageView(const uint8_t* bytes, int32_t length, MessageView& view);

// A new heap record with its own copies of the payload and the message bytes,
// all in one allocation; null when memory runs out. Released with
// releaseRecord.
TAVIMMessageRecord* createRecord(const CTAVIMMessage& message);
TAVIMMessageRecord* createRecord(const MessageView& message);
// The record CTAVIMMessage(bytes, length) would give, parsed straight from
// the bytes without the message in between.
TAVIMMessageRecord* parseRecord(const uint8_t* bytes, int32_t length);
// Frees the record's buffers and the record; null does nothing.
void releaseRecord(TAVIMMessageRecord* record);

}  // namespace tavim

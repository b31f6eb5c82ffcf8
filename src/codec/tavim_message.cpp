#include "codec/tavim_message.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codec/tlv.h"

namespace tavim {
namespace {

// Minimal big-endian bytes of a number; a single 00 for zero and negatives.
void appendNumber(std::vector<uint8_t>& out, int32_t value) {
    if (value <= 0) {
        out.push_back(0x00);
        return;
    }
    const uint32_t v = static_cast<uint32_t>(value);
    int bytes = 1;
    while (bytes < 4 && (v >> (8 * bytes)) != 0) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendNumberElement(std::vector<uint8_t>& out, uint8_t tag, int32_t value) {
    std::vector<uint8_t> number;
    appendNumber(number, value);
    out.push_back(tag);
    appendLength(out, static_cast<uint32_t>(number.size()));
    out.insert(out.end(), number.begin(), number.end());
}

// Reads a header value as a base-16 number in int32 range. The value's hex
// text has leading zero digits only where the bytes are zero, so the range
// check is on the significant bytes. False when the number does not fit.
bool readNumber(const ElementView& e, int32_t& result) {
    std::size_t i = 0;
    while (i < e.valueLength && e.value[i] == 0) ++i;
    const std::size_t significant = e.valueLength - i;
    if (significant > 4 || (significant == 4 && (e.value[i] & 0x80) != 0)) return false;
    uint32_t v = 0;
    for (; i < e.valueLength; ++i) v = (v << 8) | e.value[i];
    result = static_cast<int32_t>(v);
    return true;
}

std::unique_ptr<uint8_t[]> copyOf(const uint8_t* bytes, std::size_t count) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[count]);
    std::memcpy(copy.get(), bytes, count);
    return copy;
}

// A record's own copy of count bytes (none when count < 1 or there are no
// bytes); false when memory runs out.
bool copyBuffer(const uint8_t* bytes, int32_t count, uint8_t*& target, int32_t& targetLength) {
    if (bytes == nullptr || count < 1) return true;
    target = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(count)));
    if (target == nullptr) return false;
    std::memcpy(target, bytes, static_cast<std::size_t>(count));
    targetLength = count;
    return true;
}

}  // namespace

CTAVIMMessage::CTAVIMMessage(int32_t type, int32_t c1, int32_t c2, int32_t tag, const uint8_t* payload,
                             int32_t payloadLength)
    : messageType(type), headerC1(c1), headerC2(c2), dataTag(tag), dataLength(payloadLength) {
    try {
        const bool hasPayload = payload != nullptr && payloadLength >= 1;
        if (hasPayload) data = copyOf(payload, static_cast<std::size_t>(payloadLength));

        std::vector<uint8_t> out;
        out.reserve(16 + (hasPayload ? static_cast<std::size_t>(payloadLength) + 8 : 0));
        appendNumberElement(out, 0xC0, messageType);
        appendNumberElement(out, 0xC1, headerC1);
        appendNumberElement(out, 0xC2, headerC2);
        if (messageType == TAVIM_MESSAGE_RESPONSE || messageType == TAVIM_MESSAGE_NOTIFICATION)
            appendNumberElement(out, 0xC3, headerC3);
        if (hasPayload) {
            appendNumber(out, dataTag);  // the tag number as its minimal bytes: 196 is C4
            appendLength(out, static_cast<uint32_t>(payloadLength));
            out.insert(out.end(), payload, payload + payloadLength);
        }
        messageBytes = copyOf(out.data(), out.size());
        messageLength = static_cast<int32_t>(out.size());
    } catch (...) {
        // Out of memory: the message is left without message bytes.
        messageBytes.reset();
        messageLength = 0;
    }
}

bool parseMessageView(const uint8_t* bytes, int32_t length, MessageView& view) {
    view = MessageView();
    if (length < 0 || bytes == nullptr) return false;  // no numbers, no payload, no message bytes
    // The first element of each tag that a message uses, in document order.
    enum { kC0, kC1, kC2, kC3, kC4, kE0, kSlots };
    ElementView first[kSlots];
    bool found[kSlots] = {};
    int remaining = kSlots;
    walkElements(bytes, length, [&](const ElementView& e) {
        if (e.tagLength != 1) return true;
        int slot = -1;
        switch (e.tag[0]) {
            case 0xC0: slot = kC0; break;
            case 0xC1: slot = kC1; break;
            case 0xC2: slot = kC2; break;
            case 0xC3: slot = kC3; break;
            case 0xC4: slot = kC4; break;
            case 0xE0: slot = kE0; break;
            default: return true;
        }
        if (!found[slot]) {
            first[slot] = e;
            found[slot] = true;
            --remaining;
        }
        return remaining > 0;
    });

    int32_t* numbers[] = {&view.messageType, &view.headerC1, &view.headerC2, &view.headerC3};
    for (int slot = kC0; slot <= kC3; ++slot) {
        if (!found[slot] || first[slot].valueLength == 0) continue;
        if (!readNumber(first[slot], *numbers[slot])) return false;  // out of int32 range: stop here
    }

    if (found[kC4] && first[kC4].valueLength > 0) {
        view.data = first[kC4].value;
        view.dataLength = static_cast<int32_t>(first[kC4].valueLength);
        view.dataTag = kPayloadTag;
    } else if (found[kE0] && first[kE0].valueLength > 0) {
        view.data = first[kE0].value;
        view.dataLength = static_cast<int32_t>(first[kE0].valueLength);
        view.dataTag = kConstructedPayloadTag;
    }
    view.messageBytes = length > 0 ? bytes : nullptr;
    view.messageLength = length;
    return true;
}

CTAVIMMessage::CTAVIMMessage(const uint8_t* bytes, int32_t length) {
    MessageView view;
    const bool whole = parseMessageView(bytes, length, view);
    messageType = view.messageType;
    headerC1 = view.headerC1;
    headerC2 = view.headerC2;
    headerC3 = view.headerC3;
    if (!whole) return;
    try {
        if (view.data != nullptr) {
            data = copyOf(view.data, static_cast<std::size_t>(view.dataLength));
            dataLength = view.dataLength;
            dataTag = view.dataTag;
        }
        if (view.messageBytes != nullptr) messageBytes = copyOf(view.messageBytes, static_cast<std::size_t>(length));
        messageLength = length;
    } catch (...) {
        // Out of memory: keep what was read, as the parse would have stopped there.
        messageBytes.reset();
        messageLength = 0;
    }
}

TAVIMMessageRecord* createRecord(const CTAVIMMessage& message) {
    auto* record = static_cast<TAVIMMessageRecord*>(std::calloc(1, sizeof(TAVIMMessageRecord)));
    if (record == nullptr) return nullptr;
    record->messageType = message.messageType;
    record->headerC1 = message.headerC1;
    record->headerC2 = message.headerC2;
    record->headerC3 = message.headerC3;
    record->dataTag = message.dataTag;
    if (!copyBuffer(message.data.get(), message.dataLength, record->data, record->dataLength) ||
        !copyBuffer(message.messageBytes.get(), message.messageLength, record->messageBytes,
                    record->messageLength)) {
        releaseRecord(record);
        return nullptr;
    }
    return record;
}

void releaseRecord(TAVIMMessageRecord* record) {
    if (record == nullptr) return;
    std::free(record->data);
    std::free(record->messageBytes);
    std::free(record);
}

}  // namespace tavim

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

namespace {

// The first element of each tag that a message uses, in document order.
enum { kC0, kC1, kC2, kC3, kC4, kE0, kSlots };
struct FirstElements {
    const uint8_t* value[kSlots];
    std::size_t valueLength[kSlots];
    bool found[kSlots] = {};
};

int slotOf(uint8_t tag) {
    switch (tag) {
        case 0xC0: return kC0;
        case 0xC1: return kC1;
        case 0xC2: return kC2;
        case 0xC3: return kC3;
        case 0xC4: return kC4;
        case 0xE0: return kE0;
        default: return -1;
    }
}

// Notes an element in its slot if it is the first of its tag; false once every slot
// is taken (the walk may stop).
bool note(FirstElements& f, int slot, const uint8_t* value, std::size_t valueLength, int& remaining) {
    if (slot < 0 || f.found[slot]) return true;
    f.value[slot] = value;
    f.valueLength[slot] = valueLength;
    f.found[slot] = true;
    return --remaining > 0;
}

// The walk of walkElements for the usual message: every tag one byte,
// primitive, no fill. False (and nothing decided) when the bytes hold
// anything else; then the general walk reads them.
bool findSimple(const uint8_t* bytes, int count, FirstElements& f) {
    if (count < 2) return true;
    const uint64_t end = static_cast<uint64_t>(count);
    uint64_t p = 0;
    int remaining = kSlots;
    while (p < end) {
        const uint8_t tag = bytes[p++];
        if (tag == 0x00 || (tag & 0x1F) == 0x1F || (tag & 0x20) != 0) return false;
        if (p >= end) return true;  // a tag at the very end yields no element
        const uint32_t length = readLength(bytes, p, end);
        const uint64_t valueEnd = p + length < end ? p + length : end;
        if (!note(f, slotOf(tag), bytes + p, static_cast<std::size_t>(valueEnd - p), remaining)) return true;
        p += length;
    }
    return true;
}

// The general walk, apart so that the usual message's path keeps a small
// stack frame.
[[gnu::noinline]] void findGeneral(const uint8_t* bytes, int count, FirstElements& f) {
    f = FirstElements();
    int remaining = kSlots;
    walkElements(bytes, count, [&](const ElementView& e) {
        if (e.tagLength != 1) return true;
        return note(f, slotOf(e.tag[0]), e.value, e.valueLength, remaining);
    });
}

// Reads a header value as readNumber does.
bool readNumberAt(const uint8_t* value, std::size_t valueLength, int32_t& result) {
    ElementView e;
    e.value = value;
    e.valueLength = valueLength;
    return readNumber(e, result);
}

}  // namespace

bool parseMessageView(const uint8_t* bytes, int32_t length, MessageView& view) {
    // Member by member: a temporary copied in stalls on its own fresh stores.
    view.messageType = view.headerC1 = view.headerC2 = view.headerC3 = 0;
    view.dataTag = kPayloadTag;
    view.data = view.messageBytes = nullptr;
    view.dataLength = view.messageLength = 0;
    if (length < 0 || bytes == nullptr) return false;  // no numbers, no payload, no message bytes
    FirstElements f;
    if (!findSimple(bytes, length, f)) findGeneral(bytes, length, f);

    int32_t* numbers[] = {&view.messageType, &view.headerC1, &view.headerC2, &view.headerC3};
    for (int slot = kC0; slot <= kC3; ++slot) {
        if (!f.found[slot] || f.valueLength[slot] == 0) continue;
        if (!readNumberAt(f.value[slot], f.valueLength[slot], *numbers[slot])) return false;  // out of int32 range
    }

    if (f.found[kC4] && f.valueLength[kC4] > 0) {
        view.data = f.value[kC4];
        view.dataLength = static_cast<int32_t>(f.valueLength[kC4]);
        view.dataTag = kPayloadTag;
    } else if (f.found[kE0] && f.valueLength[kE0] > 0) {
        view.data = f.value[kE0];
        view.dataLength = static_cast<int32_t>(f.valueLength[kE0]);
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

TAVIMMessageRecord* createRecord(const MessageView& message) {
    // One block: the record, then its copy of the message bytes, then its
    // copy of the payload. One allocation per record, one free on release.
    const std::size_t bytesLength =
        message.messageBytes != nullptr && message.messageLength > 0 ? static_cast<std::size_t>(message.messageLength) : 0;
    const std::size_t dataLength =
        message.data != nullptr && message.dataLength > 0 ? static_cast<std::size_t>(message.dataLength) : 0;
    void* block = std::malloc(sizeof(TAVIMMessageRecord) + bytesLength + dataLength);
    if (block == nullptr) return nullptr;
    auto* record = static_cast<TAVIMMessageRecord*>(block);
    uint8_t* room = static_cast<uint8_t*>(block) + sizeof(TAVIMMessageRecord);
    record->messageType = message.messageType;
    record->headerC1 = message.headerC1;
    record->headerC2 = message.headerC2;
    record->headerC3 = message.headerC3;
    record->dataTag = message.dataTag;
    record->messageBytes = nullptr;
    record->messageLength = 0;
    record->data = nullptr;
    record->dataLength = 0;
    if (bytesLength > 0) {
        std::memcpy(room, message.messageBytes, bytesLength);
        record->messageBytes = room;
        record->messageLength = static_cast<int32_t>(bytesLength);
    }
    if (dataLength > 0) {
        uint8_t* data = room + bytesLength;
        std::memcpy(data, message.data, dataLength);
        record->data = data;
        record->dataLength = static_cast<int32_t>(dataLength);
    }
    return record;
}

TAVIMMessageRecord* createRecord(const CTAVIMMessage& message) {
    MessageView view;
    view.messageType = message.messageType;
    view.headerC1 = message.headerC1;
    view.headerC2 = message.headerC2;
    view.headerC3 = message.headerC3;
    view.dataTag = message.dataTag;
    view.data = message.data.get();
    view.dataLength = message.dataLength;
    view.messageBytes = message.messageBytes.get();
    view.messageLength = message.messageLength;
    return createRecord(view);
}

TAVIMMessageRecord* parseRecord(const uint8_t* bytes, int32_t length) {
    MessageView view;
    if (!parseMessageView(bytes, length, view)) {
        // Only the numbers read before the parse stopped hold.
        view.data = nullptr;
        view.messageBytes = nullptr;
    }
    return createRecord(view);
}

void releaseRecord(TAVIMMessageRecord* record) {
    std::free(record);  // the buffers are in the record's own block
}

}  // namespace tavim

#pragma once
// BER-TLV elements: encoding as hex text and walking received bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavim {

struct TLVElement {
    std::string tag;    // the tag's bytes as hex text, as they stand on the wire
    std::string value;  // the value's bytes as hex text; may be shorter than length
    int32_t length = 0; // the declared length of the value in bytes

    TLVElement() = default;
    // A negative length becomes the value's own length in bytes.
    TLVElement(std::string tagText, std::string valueText, int32_t declaredLength);
};

using ElementList = std::vector<TLVElement>;

// Tag bytes are gathered into a room of this many bytes; the bytes of a longer
// tag are read past but not kept.
inline constexpr std::size_t kTagRoom = 56;

// One element as walkElements finds it, pointing into the walked bytes.
struct ElementView {
    const uint8_t* tag = nullptr;  // the kept tag bytes (fill bytes 00 left out); valid during the visit only
    std::size_t tagLength = 0;
    const uint8_t* value = nullptr; // the value bytes present in the data
    std::size_t valueLength = 0;
    uint32_t declaredLength = 0;
};

// Walks bytes into elements in document order, flattening constructed
// elements (their children follow them), and calls visit(const ElementView&)
// for each; visit returns false to stop. Never reads outside the bytes.
template <typename Visitor>
void walkElements(const uint8_t* bytes, int count, Visitor&& visit);

// Reads the length at bytes[p]: short form, or 0x8k followed by k big-endian
// bytes kept in 32 bits (earlier bytes shift out). Moves p past what it read,
// never past end; p must be below end.
inline uint32_t readLength(const uint8_t* bytes, uint64_t& p, uint64_t end) {
    const uint8_t first = bytes[p++];
    if (first < 0x80) return first;
    uint32_t length = 0;
    const unsigned k = first & 0x7F;
    for (unsigned i = 0; i < k && p < end; ++i) length = (length << 8) | bytes[p++];
    return length;
}

// BER definite length form of length as hex text ("00" for a negative length).
std::string encodeLength(int32_t length);
// Appends the BER definite length form of length to out as bytes.
void appendLength(std::vector<uint8_t>& out, uint32_t length);
// Tag, length, value as one hex text.
std::string encodeElement(const TLVElement& element);
// The element list of bytes; empty for null bytes or fewer than 2 bytes.
ElementList parseElements(const uint8_t* bytes, int count);
// A copy of the value of the first element whose tag equals toUpperText(tag);
// the empty text when there is none.
std::string findElementValue(const ElementList& elements, std::string_view tag);

// ---- implementation of the walk ----

template <typename Visitor>
void walkElements(const uint8_t* bytes, int count, Visitor&& visit) {
    if (bytes == nullptr || count < 2) return;
    const uint64_t end = static_cast<uint64_t>(count);
    uint64_t p = 0;
    uint8_t tag[kTagRoom];
    while (p < end) {
        // Tag: 00 bytes are fill wherever they stand; a first byte with all
        // low five bits set continues into bytes whose top bit says "more".
        std::size_t kept = 0;
        std::size_t tagBytes = 0;
        bool tagEnded = false;
        while (p < end) {
            const uint8_t b = bytes[p++];
            if (b == 0x00) continue;
            if (kept < kTagRoom) tag[kept++] = b;
            ++tagBytes;
            if (tagBytes == 1 ? (b & 0x1F) != 0x1F : (b & 0x80) == 0) {
                tagEnded = true;
                break;
            }
        }
        if (!tagEnded || p >= end) return;  // a tag at the very end yields no element

        const uint32_t length = readLength(bytes, p, end);
        const uint64_t valueEnd = p + length < end ? p + length : end;

        ElementView view;
        view.tag = tag;
        view.tagLength = kept;
        view.value = bytes + p;
        view.valueLength = static_cast<std::size_t>(valueEnd - p);
        view.declaredLength = length;
        if (!visit(static_cast<const ElementView&>(view))) return;

        // A constructed element's contents are walked as the next elements;
        // a primitive element is stepped over, even past the end of the data.
        if ((tag[0] & 0x20) == 0) p += length;
    }
}

}  // namespace tavim

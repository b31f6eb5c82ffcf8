#include "codec/tlv.h"

#include "codec/hex_text.h"

namespace tavim {

TLVElement::TLVElement(std::string tagText, std::string valueText, int32_t declaredLength)
    : tag(std::move(tagText)), value(std::move(valueText)), length(declaredLength) {
    if (length < 0) length = static_cast<int32_t>((value.size() + 1) / 2);
}

void appendLength(std::vector<uint8_t>& out, uint32_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    int bytes = 1;
    while (bytes < 4 && (length >> (8 * bytes)) != 0) ++bytes;
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

std::string encodeLength(int32_t length) {
    if (length < 0) return "00";
    std::vector<uint8_t> bytes;
    appendLength(bytes, static_cast<uint32_t>(length));
    return bytesToHex(bytes.data(), static_cast<int>(bytes.size()));
}

std::string encodeElement(const TLVElement& element) {
    return element.tag + encodeLength(element.length) + element.value;
}

ElementList parseElements(const uint8_t* bytes, int count) {
    ElementList elements;
    walkElements(bytes, count, [&](const ElementView& e) {
        TLVElement& element = elements.emplace_back();
        element.tag = bytesToHex(e.tag, static_cast<int>(e.tagLength));
        element.value = bytesToHex(e.value, static_cast<int>(e.valueLength));
        element.length = static_cast<int32_t>(e.declaredLength);  // as on the wire
        return true;
    });
    return elements;
}

std::string findElementValue(const ElementList& elements, std::string_view tag) {
    const std::string wanted = toUpperText(tag);
    for (const TLVElement& e : elements) {
        if (e.tag == wanted) return e.value;
    }
    return {};
}

}  // namespace tavim

/*
 * Turns a TAVIM message, given as a library record or as raw bytes, into a MessageInfo that owns
 * its data, and renders that as a summary line, a multi-line description or JSON fields. Header
 * numbers and payload come from the library's record, while the question whether a header is there
 * at all is answered by a separate TLV parse of the same bytes. Both full descriptions first test
 * for the leading C0 byte, then add the element tree for messages and other TLV alike, so bytes
 * the library refuses still show their elements.
 */
#include "message_view.h"

#include <cstdio>

#include "tlv_tree.h"

namespace tavimctl {
namespace {

// A null pointer or a length of zero or less gives an empty buffer; a negative length would
// otherwise put the end of the range before its start.
Bytes copyBuffer(const uint8_t* p, int32_t n) { return p != nullptr && n > 0 ? Bytes(p, p + n) : Bytes(); }

// Upper-case hex without prefix or padding: 0xC4 becomes "C4". A 32-bit value needs at most 8
// digits, so the buffer has room.
std::string tagText(int32_t tag) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(tag));
    return text;
}

// A header line of the decoded tree: "C2 16 (0x10)", or as the user wrote it.
std::string headerLine(const char* name, int32_t value, const HeaderForms* forms, NumberForm form) {
    std::string text = std::string("  ") + name + " ";
    if (forms != nullptr) return text + numberText(value, form) + "\n";
    // Without forms 16 prints as "16 (0x10)", but 5 as plain "5", because below ten the decimal
    // and hex digits are the same.
    text += std::to_string(value);
    if (value >= 10) text += " (" + numberText(value, NumberForm{true, 0}) + ")";
    return text + "\n";
}

// The first element with a one-byte tag and a value, as the library reads
// headers: constructed elements are searched through.
bool holdsValue(const std::vector<TlvNode>& nodes, uint8_t tag) {
    // Depth first, in byte order. An element with the right tag but no value does not end the
    // search; a later or nested one can still match. The recursion is bounded because parseTlv
    // builds no more than kMaxDepth levels.
    for (const TlvNode& n : nodes) {
        if (n.tag.size() == 1 && n.tag[0] == tag && !n.value.empty()) return true;
        if (holdsValue(n.children, tag)) return true;
    }
    return false;
}

// The record's numbers cannot tell a missing header from one whose value is 0, so presence is
// taken from the elements. m.bytes must be filled before this runs; with empty bytes the three
// flags stay false.
void markPresent(MessageInfo& m) {
    const TlvTree tree = parseTlv(m.bytes);
    m.hasC1 = holdsValue(tree.elements, 0xC1);
    m.hasC2 = holdsValue(tree.elements, 0xC2);
    m.hasC3 = holdsValue(tree.elements, 0xC3);
}

}  // namespace

NumberForm numberForm(const std::string& given) {
    // "0x10" gives hex with 2 digits and "0x0010" hex with 4. "16" gives decimal, and so does a
    // bare "0x", which has no digits to count.
    if (given.size() > 2 && given[0] == '0' && (given[1] == 'x' || given[1] == 'X'))
        return NumberForm{true, static_cast<int>(given.size() - 2)};
    return NumberForm{};
}

std::string numberText(int32_t value, NumberForm form) {
    if (!form.hex) return std::to_string(value);
    char text[24];
    // The digit count is a minimum: 16 prints as 0x10 with 0 or 2 digits and as 0x0010 with 4. The
    // cap of 8, the widest a 32-bit value gets, keeps a long run of typed zeros from overrunning
    // the buffer.
    std::snprintf(text, sizeof text, "0x%0*X", form.digits > 8 ? 8 : form.digits, static_cast<unsigned>(value));
    return text;
}

MessageInfo copyRecord(const TAVIMMessageRecord& r) {
    MessageInfo m;
    m.messageType = r.messageType;
    m.headerC1 = r.headerC1;
    m.headerC2 = r.headerC2;
    m.headerC3 = r.headerC3;
    m.dataTag = r.dataTag;
    m.payload = copyBuffer(r.data, r.dataLength);
    m.bytes = copyBuffer(r.messageBytes, r.messageLength);
    markPresent(m);
    return m;
}

MessageInfo parseMessage(const Bytes& bytes) {
    MessageInfo m;
    TAVIMMessageRecord* r = CreateTAVIMMessageFromBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    // When the library makes no record, the raw bytes are kept so they can still be printed; the
    // numbers stay 0 and the payload empty.
    if (r == nullptr) {
        m.bytes = bytes;
        markPresent(m);
        return m;
    }
    // The copy has to come before the release, since it reads the record's buffers; afterwards m
    // holds its own vectors.
    m = copyRecord(*r);
    ReleaseTAVIMMessage(r);
    return m;
}

bool looksLikeMessage(const Bytes& bytes) { return !bytes.empty() && bytes[0] == 0xC0; }

std::string typeName(int32_t messageType) {
    switch (messageType) {
    case TAVIM_MESSAGE_REQUEST: return "request";
    case TAVIM_MESSAGE_RESPONSE: return "response";
    case TAVIM_MESSAGE_NOTIFICATION: return "notification";
    default: return "type " + std::to_string(messageType);
    }
}

std::string messageSummary(const MessageInfo& m, const HeaderForms& forms) {
    std::string s;
    const auto add = [&s](const std::string& piece) { s += (s.empty() ? "" : " ") + piece; };
    if (m.hasC1) add("C1=" + numberText(m.headerC1, forms.c1));
    if (m.hasC2) add("C2=" + numberText(m.headerC2, forms.c2));
    // C3 is printed in decimal because HeaderForms carries a written form for C1 and C2 only.
    if (m.hasC3) add("C3=" + std::to_string(m.headerC3));
    if (!m.payload.empty()) add("tag=" + tagText(m.dataTag) + " payload=" + toHex(m.payload));
    else add("(no payload)");
    return s;
}

// Header values go out as plain JSON numbers, whatever form the user typed. dataTag, payload and
// bytes are written even for a message without payload, so a reader can count on those fields.
void addMessageFields(JsonLine& line, const MessageInfo& m) {
    line.add("messageType", m.messageType).add("typeName", typeName(m.messageType));
    if (m.hasC1) line.add("headerC1", m.headerC1);
    if (m.hasC2) line.add("headerC2", m.headerC2);
    if (m.hasC3) line.add("headerC3", m.headerC3);
    line.add("dataTag", m.dataTag)
        .add("payload", toHex(m.payload))
        .add("bytes", toHex(m.bytes));
}

std::string describeText(const Bytes& bytes, const HeaderForms* forms) {
    std::string out;
    if (looksLikeMessage(bytes)) {
        const MessageInfo m = parseMessage(bytes);
        out += "TAVIM " + typeName(m.messageType) + " (type " + std::to_string(m.messageType) + ")\n";
        if (m.hasC1) out += headerLine("C1", m.headerC1, forms, forms != nullptr ? forms->c1 : NumberForm{});
        if (m.hasC2) out += headerLine("C2", m.headerC2, forms, forms != nullptr ? forms->c2 : NumberForm{});
        if (m.hasC3) out += headerLine("C3", m.headerC3, forms, NumberForm{});
        if (m.payload.empty()) out += "  no payload\n";
        else out += "  payload (tag " + tagText(m.dataTag) + ", " + std::to_string(m.payload.size()) +
                    (m.payload.size() == 1 ? " byte) " : " bytes) ") + toHex(m.payload) + "\n";
    } else {
        out += "TLV (" + std::to_string(bytes.size()) + " bytes, not a TAVIM message)\n";
    }
    // The tree is built from the bytes as given, not from the parsed message, so it does not
    // depend on what the library made of them.
    const TlvTree tree = parseTlv(bytes);
    out += "elements:\n";
    appendTreeText(tree.elements, 0, out);
    if (!tree.complete) out += "  (incomplete: " + tree.problem + ")\n";
    return out;
}

void addDescribeFields(JsonLine& line, const Bytes& bytes) {
    const bool message = looksLikeMessage(bytes);
    line.add("kind", message ? "message" : "tlv");
    if (message) addMessageFields(line, parseMessage(bytes));
    else line.add("bytes", toHex(bytes));
    const TlvTree tree = parseTlv(bytes);
    line.addRaw("elements", treeJson(tree.elements)).add("complete", tree.complete);
    if (!tree.complete) line.add("problem", tree.problem);
}

}  // namespace tavimctl

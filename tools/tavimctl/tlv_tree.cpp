/*
 * Parses BER-TLV bytes into a tree and renders it as indented text or JSON. parseLevel reads one
 * run of elements and calls itself for the contents of constructed ones, with offsets and bounds
 * that refer to the same full buffer throughout. The first problem ends the parse at every level,
 * but the element concerned is kept, so the output shows everything up to that point. Each return
 * of false is preceded by a note, which is why an incomplete tree has a problem text.
 */
#include "tlv_tree.h"

#include "json_line.h"

namespace tavimctl {
namespace {

std::string tagText(const TlvNode& node) { return node.tag.empty() ? "?" : toHex(node.tag); }

// Cut and Unsupported each set their flag in the tree; Depth sets neither and shows only in the
// problem text and in complete being false.
enum class Problem { Cut, Unsupported, Depth };

// The first problem found, with the offset it concerns.
void note(TlvTree& tree, Problem kind, const std::string& text) {
    // The first note wins. A cut element is noted before its contents are parsed, so the outer cut
    // is reported rather than the inner ones that follow from it.
    if (!tree.problem.empty()) return;
    tree.cut = kind == Problem::Cut;
    tree.unsupported = kind == Problem::Unsupported;
    tree.problem = text;
}

std::string byteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Parses data[begin, end) into nodes; false when something was cut short or
// not shown, with the reason noted in tree.
bool parseLevel(const Bytes& data, std::size_t begin, std::size_t end, int depth, std::vector<TlvNode>& nodes,
                TlvTree& tree) {
    std::size_t p = begin;
    while (p < end) {
        // 00 bytes between elements are fill (reports are padded with them).
        if (data[p] == 0x00) {
            // This holds inside constructed elements too, so a 00 in tag position does not produce
            // a node.
            ++p;
            continue;
        }
        TlvNode node;
        node.offset = p;
        const uint8_t first = data[p++];
        node.tag.push_back(first);
        node.constructed = (first & 0x20) != 0;
        const std::string at = " at offset " + std::to_string(node.offset);
        // Low five bits all set mean the tag goes on in further bytes. In 9F 81 01 the 81 has its
        // top bit set and continues, the 01 ends the tag, and the tag is three bytes long.
        if ((first & 0x1F) == 0x1F) {
            // Later tag bytes have the top bit set while more follow.
            while (p < end && node.tag.size() < kMaxTagBytes) {
                const uint8_t b = data[p++];
                node.tag.push_back(b);
                if ((b & 0x80) == 0) break;
            }
            // The size test is needed for a first byte such as 1F at the very end: its top bit is
            // clear, so the other test alone would take it for a finished tag.
            if ((node.tag.back() & 0x80) != 0 || node.tag.size() == 1) {
                // More bytes after the longest tag read here: a form, not a cut.
                if (p < end) {
                    node.unsupported = true;
                    note(tree, Problem::Unsupported,
                         "tag " + tagText(node) + "..." + at + " is longer than the " +
                             std::to_string(kMaxTagBytes) + " bytes decode reads");
                } else {
                    node.truncated = true;
                    note(tree, Problem::Cut, "tag " + tagText(node) + at + " is cut short");
                }
                nodes.push_back(std::move(node));
                return false;
            }
        }
        if (p >= end) {
            node.truncated = true;
            note(tree, Problem::Cut, "element " + tagText(node) + at + " ends before its length");
            nodes.push_back(std::move(node));
            return false;
        }
        const uint8_t lengthByte = data[p++];
        uint64_t length = lengthByte;
        // Below 0x80 the byte is the length itself; from there on its low seven bits count the
        // length bytes that follow.
        if (lengthByte >= 0x80) {
            const unsigned k = lengthByte & 0x7F;
            // Four length bytes are the most that fit the 32-bit length field of the node, so the
            // cast further down loses nothing.
            if (k > kMaxLengthBytes) {
                node.unsupported = true;
                note(tree, Problem::Unsupported,
                     "element " + tagText(node) + at + " has a length of " + byteCount(k) + "; decode reads at most " +
                         std::to_string(kMaxLengthBytes));
                nodes.push_back(std::move(node));
                return false;
            }
            if (p + k > end) {
                node.truncated = true;
                note(tree, Problem::Cut,
                     "element " + tagText(node) + at + " ends inside its length (" + byteCount(k) + " announced)");
                nodes.push_back(std::move(node));
                return false;
            }
            length = 0;
            // Most significant byte first: 82 01 00 gives 0x01, then 0x0100, a length of 256.
            for (unsigned i = 0; i < k; ++i) length = (length << 8) | data[p++];
        }
        node.length = static_cast<uint32_t>(length);
        const std::size_t available = end - p;
        // The value is clamped to the end of this level, not of the whole data, so a child cannot
        // reach past its parent. For C4 02 AA the length is 2 but take is 1, and the element is
        // marked truncated.
        const std::size_t take = length < available ? static_cast<std::size_t>(length) : available;
        node.truncated = take < length;
        if (node.truncated)
            note(tree, Problem::Cut, "element " + tagText(node) + at + " declares " + byteCount(length) + ", " +
                                 std::to_string(take) + (take == 1 ? " follows" : " follow"));
        node.value.assign(data.begin() + static_cast<std::ptrdiff_t>(p),
                          data.begin() + static_cast<std::ptrdiff_t>(p + take));
        bool whole = !node.truncated;
        // A truncated constructed element is still descended into, so the children that did arrive
        // are shown. Depth counts from 0, so levels 0 to 15 are parsed; a constructed element on
        // level 15 keeps its contents as a value only.
        if (node.constructed && depth + 1 < kMaxDepth) {
            if (!parseLevel(data, p, p + take, depth + 1, node.children, tree)) whole = false;
        } else if (node.constructed) {
            note(tree, Problem::Depth, "element " + tagText(node) + at + " is nested deeper than " + std::to_string(kMaxDepth) +
                                  " levels; shown as a value");
            whole = false;
        }
        p += take;
        nodes.push_back(std::move(node));
        // Elements after a faulty one are left out, even when the fault lies in a child and the
        // next sibling could be read.
        if (!whole) return false;
    }
    return true;
}

}  // namespace

// Empty input, or nothing but 00 fill, gives a complete tree without elements.
TlvTree parseTlv(const Bytes& bytes) {
    TlvTree tree;
    tree.complete = parseLevel(bytes, 0, bytes.size(), 0, tree.elements, tree);
    return tree;
}

void appendTreeText(const std::vector<TlvNode>& nodes, int depth, std::string& out) {
    for (const TlvNode& n : nodes) {
        out.append(static_cast<std::size_t>(depth) * 2 + 2, ' ');
        out += toHex(n.tag);
        out += " [";
        // An unsupported node stopped before its length was known, so a 0 here would be
        // misleading.
        out += n.unsupported ? "?" : std::to_string(n.length);
        out += ']';
        // The children already show the contents, so the raw value is not repeated. A constructed
        // element without children is printed like a plain one.
        if (n.constructed && !n.children.empty()) {
            if (n.truncated) out += " (cut short)";
            out += '\n';
            appendTreeText(n.children, depth + 1, out);
            continue;
        }
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // about "literal" + std::string temporaries here.
        if (!n.value.empty()) {
            out += ' ';
            out += toHex(n.value);
        }
        if (n.unsupported) out += " (form not read)";
        // Gives lines such as "C4 [2] AA (cut short: 1 of them present)", where "them" refers to
        // the declared length in brackets.
        if (n.truncated) {
            out += " (cut short: ";
            out += std::to_string(n.value.size());
            out += " of them present)";
        }
        out += '\n';
    }
}

std::string treeJson(const std::vector<TlvNode>& nodes) {
    std::string out = "[";
    for (const TlvNode& n : nodes) {
        // Beyond the opening bracket means an element has been written already, so a comma is due.
        if (out.size() > 1) out += ',';
        JsonLine j;
        j.add("tag", toHex(n.tag));
        if (!n.unsupported) j.add("length", static_cast<int64_t>(n.length));
        if (n.constructed && !n.children.empty()) j.addRaw("children", treeJson(n.children));
        else j.add("value", toHex(n.value));
        // The two flags are written only when true; a reader takes their absence as false.
        if (n.truncated) j.add("truncated", true);
        if (n.unsupported) j.add("unsupported", true);
        out += j.str();
    }
    return out + "]";
}

}  // namespace tavimctl

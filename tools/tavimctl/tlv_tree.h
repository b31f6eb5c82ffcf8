#pragma once
// BER-TLV bytes as a tree, for display: constructed elements (tag bit 0x20)
// hold their children. Nothing here trusts the bytes: a length that runs past
// the data, a tag cut short, a tag or length longer than is read here, or
// nesting deeper than kMaxDepth marks the tree as incomplete instead.

#include <cstdint>
#include <string>
#include <vector>

#include "hex_input.h"

namespace tavimctl {

struct TlvNode {
    std::size_t offset = 0;  // where the element's tag begins in the bytes
    Bytes tag;
    uint32_t length = 0;  // as declared
    Bytes value;          // what the data holds of it (shorter when truncated)
    bool constructed = false;
    bool truncated = false;    // the bytes end inside it
    bool unsupported = false;  // its tag or length has a form not read here (tag or length too long)
    std::vector<TlvNode> children;
};

struct TlvTree {
    std::vector<TlvNode> elements;
    bool complete = true;  // every element whole and shown
    bool cut = false;          // the bytes end inside an element
    bool unsupported = false;  // an element's tag or length has a form not read here
    // What made the tree incomplete and where, e.g. "element C4 at offset 20
    // declares 2 bytes, 1 follows"; empty when complete.
    std::string problem;
};

inline constexpr int kMaxDepth = 16;
// The longest tag and the most length bytes (after the 0x8k byte) read here.
inline constexpr std::size_t kMaxTagBytes = 8;
inline constexpr unsigned kMaxLengthBytes = 4;

TlvTree parseTlv(const Bytes& bytes);

// Text lines, two blanks of indent per level: "C4 [2] AABB".
void appendTreeText(const std::vector<TlvNode>& nodes, int depth, std::string& out);
// A JSON array of {"tag","length","value"} or {"tag","length","children"}.
std::string treeJson(const std::vector<TlvNode>& nodes);

}  // namespace tavimctl

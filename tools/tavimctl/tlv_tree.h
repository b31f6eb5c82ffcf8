#pragma once
// BER-TLV bytes as a tree, for display: constructed elements (tag bit 0x20)
// hold their children. Nothing here trusts the bytes: a length that runs past
// the data, a tag cut short or nesting deeper than kMaxDepth marks the tree
// as incomplete instead.

#include <cstdint>
#include <string>
#include <vector>

#include "hex_input.h"

namespace tavimctl {

struct TlvNode {
    Bytes tag;
    uint32_t length = 0;  // as declared
    Bytes value;          // what the data holds of it (shorter when truncated)
    bool constructed = false;
    bool truncated = false;
    std::vector<TlvNode> children;
};

struct TlvTree {
    std::vector<TlvNode> elements;
    bool complete = true;  // every element whole
};

inline constexpr int kMaxDepth = 16;

TlvTree parseTlv(const Bytes& bytes);

// Text lines, two blanks of indent per level: "C4 [2] AABB".
void appendTreeText(const std::vector<TlvNode>& nodes, int depth, std::string& out);
// A JSON array of {"tag","length","value"} or {"tag","length","children"}.
std::string treeJson(const std::vector<TlvNode>& nodes);

}  // namespace tavimctl

"""BER-TLV bytes as a tree for the command line, in tavimctl decode's forms.

Nothing here trusts the bytes: a length that runs past the data, a tag cut
short, a tag or length longer than is read here, or nesting deeper than
MAX_DEPTH marks the tree as incomplete instead.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List

MAX_DEPTH = 16
MAX_TAG_BYTES = 8
MAX_LENGTH_BYTES = 4

CUT, UNSUPPORTED, DEPTH = "cut", "unsupported", "depth"


def to_hex(data: bytes) -> str:
    return data.hex().upper()


@dataclass
class Node:
    offset: int
    tag: bytes
    length: int = 0
    value: bytes = b""
    constructed: bool = False
    truncated: bool = False
    unsupported: bool = False
    children: List["Node"] = field(default_factory=list)


@dataclass
class Tree:
    elements: List[Node] = field(default_factory=list)
    complete: bool = True
    problem_kind: str = ""  # CUT, UNSUPPORTED or DEPTH when not complete
    problem: str = ""


def _byte_count(n: int) -> str:
    return "{} {}".format(n, "byte" if n == 1 else "bytes")


def _note(tree: Tree, kind: str, text: str) -> None:
    if not tree.problem:
        tree.problem_kind, tree.problem = kind, text


def _level(data: bytes, begin: int, end: int, depth: int, nodes: List[Node], tree: Tree) -> bool:
    p = begin
    while p < end:
        if data[p] == 0x00:  # fill between elements
            p += 1
            continue
        node = Node(offset=p, tag=bytes([data[p]]))
        first = data[p]
        p += 1
        node.constructed = bool(first & 0x20)
        at = " at offset {}".format(node.offset)
        if first & 0x1F == 0x1F:
            while p < end and len(node.tag) < MAX_TAG_BYTES:
                node.tag += bytes([data[p]])
                p += 1
                if not node.tag[-1] & 0x80:
                    break
            if node.tag[-1] & 0x80 or len(node.tag) == 1:
                if p < end:
                    node.unsupported = True
                    _note(tree, UNSUPPORTED, "tag {}...{} is longer than the {} bytes decode reads".format(
                        to_hex(node.tag), at, MAX_TAG_BYTES))
                else:
                    node.truncated = True
                    _note(tree, CUT, "tag {}{} is cut short".format(to_hex(node.tag), at))
                nodes.append(node)
                return False
        if p >= end:
            node.truncated = True
            _note(tree, CUT, "element {}{} ends before its length".format(to_hex(node.tag), at))
            nodes.append(node)
            return False
        length = data[p]
        p += 1
        if length >= 0x80:
            k = length & 0x7F
            if k > MAX_LENGTH_BYTES:
                node.unsupported = True
                _note(tree, UNSUPPORTED, "element {}{} has a length of {}; decode reads at most {}".format(
                    to_hex(node.tag), at, _byte_count(k), MAX_LENGTH_BYTES))
                nodes.append(node)
                return False
            if p + k > end:
                node.truncated = True
                _note(tree, CUT, "element {}{} ends inside its length ({} announced)".format(
                    to_hex(node.tag), at, _byte_count(k)))
                nodes.append(node)
                return False
            length = int.from_bytes(data[p:p + k], "big")
            p += k
        node.length = length
        take = min(length, end - p)
        node.truncated = take < length
        if node.truncated:
            _note(tree, CUT, "element {}{} declares {}, {} {}".format(
                to_hex(node.tag), at, _byte_count(length), take, "follows" if take == 1 else "follow"))
        node.value = data[p:p + take]
        whole = not node.truncated
        if node.constructed and depth + 1 < MAX_DEPTH:
            if not _level(data, p, p + take, depth + 1, node.children, tree):
                whole = False
        elif node.constructed:
            _note(tree, DEPTH, "element {}{} is nested deeper than {} levels; shown as a value".format(
                to_hex(node.tag), at, MAX_DEPTH))
            whole = False
        p += take
        nodes.append(node)
        if not whole:
            return False
    return True


def parse(data: bytes) -> Tree:
    tree = Tree()
    tree.complete = _level(data, 0, len(data), 0, tree.elements, tree)
    return tree


def holds_value(nodes: List[Node], tag: int) -> bool:
    """True when an element with the one-byte tag has a value (searched through constructed ones)."""
    return any((n.tag == bytes([tag]) and n.value) or holds_value(n.children, tag) for n in nodes)


def tree_text(nodes: List[Node], depth: int = 0) -> str:
    out = ""
    for n in nodes:
        out += " " * (depth * 2 + 2) + to_hex(n.tag) + " [" + ("?" if n.unsupported else str(n.length)) + "]"
        if n.constructed and n.children:
            if n.truncated:
                out += " (cut short)"
            out += "\n" + tree_text(n.children, depth + 1)
            continue
        if n.value:
            out += " " + to_hex(n.value)
        if n.unsupported:
            out += " (form not read)"
        if n.truncated:
            out += " (cut short: {} of them present)".format(len(n.value))
        out += "\n"
    return out


def tree_json(nodes: List[Node]) -> List[Dict[str, Any]]:
    out: List[Dict[str, Any]] = []
    for n in nodes:
        item: Dict[str, Any] = {"tag": to_hex(n.tag)}
        if not n.unsupported:
            item["length"] = n.length
        if n.constructed and n.children:
            item["children"] = tree_json(n.children)
        else:
            item["value"] = to_hex(n.value)
        if n.truncated:
            item["truncated"] = True
        if n.unsupported:
            item["unsupported"] = True
        out.append(item)
    return out

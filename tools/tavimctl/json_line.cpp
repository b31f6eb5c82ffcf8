/*
 * Builds the fields of a JSON object as text. Adding a field goes through key(), which places the
 * comma, and names and texts go through jsonString(), which escapes them. body_ collects the
 * fields without enclosing braces, and this lets merge() join two lines by plain appending.
 */
#include "json_line.h"

#include <cstdio>

namespace tavimctl {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = b(i);
    std::size_t n = 0;
    if (first >= 0xC2 && first <= 0xDF) n = 2;
    else if (first >= 0xE0 && first <= 0xEF) n = 3;
    else if (first >= 0xF0 && first <= 0xF4) n = 4;
    else return 0;
    // A sequence cut off by the end of the text counts as none; the test also keeps the loop below
    // inside the text.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    char escape[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = utf8Length(text, i); n > 0) {
            out.append(text.substr(i, n));
            // The loop's own ++i takes the last step, so a two-byte sequence moves i on by 2 in
            // all.
            i += n - 1;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
    }
    out += '"';
    return out;
}

void JsonLine::key(std::string_view name) {
    if (!body_.empty()) body_ += ',';
    body_ += jsonString(name);
    body_ += ':';
}

JsonLine& JsonLine::add(std::string_view name, std::string_view text) {
    key(name);
    body_ += jsonString(text);
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, int64_t number) {
    key(name);
    body_ += std::to_string(number);
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::merge(const JsonLine& other) {
    if (!other.body_.empty()) {
        if (!body_.empty()) body_ += ',';
        body_ += other.body_;
    }
    return *this;
}

JsonLine& JsonLine::addRaw(std::string_view name, std::string_view json) {
    key(name);
    // The text goes in unescaped, so the caller must pass a complete JSON value.
    body_ += json;
    return *this;
}

}  // namespace tavimctl

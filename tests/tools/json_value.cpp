/*
 * Reads JSON by recursive descent into a tree of JsonValue. parseJson runs one Reader over the
 * text and accepts it when a single value is followed by nothing but blanks; parseJsonLines does
 * this line by line. Inside Reader, value picks a method by the first character, array and object
 * call value again for their members, and the methods share one position that moves forward. After
 * a false result the position and the half-filled value are of no use.
 */
#include "json_value.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace tavim::test {
namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    bool value(JsonValue& v, int depth = 0) {
        // Limits the recursion: the outermost value has depth 0, depth 64 is still read and 65 is
        // refused.
        if (depth > 64) return false;
        blank();
        if (p_ >= s_.size()) return false;
        const char c = s_[p_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.type = JsonValue::Type::String;
            return string(v.text);
        }
        if (word("true")) return v.type = JsonValue::Type::Bool, v.boolean = true, true;
        if (word("false")) return v.type = JsonValue::Type::Bool, v.boolean = false, true;
        if (word("null")) return v.type = JsonValue::Type::Null, true;
        // Anything else must be a number, so a stray character such as '}' or a letter is refused
        // there.
        return number(v);
    }

    bool atEnd() {
        blank();
        return p_ == s_.size();
    }

private:
    void blank() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    // The character after the word is not looked at: "nullx" matches here and fails later, when
    // the x is found where the value should have ended.
    bool word(const char* w) {
        const std::string t(w);
        if (s_.compare(p_, t.size(), t) != 0) return false;
        p_ += t.size();
        return true;
    }
    bool number(JsonValue& v) {
        const std::size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
        if (p_ == start || (p_ == start + 1 && s_[start] == '-')) return false;
        v.type = JsonValue::Type::Number;
        // Integers only: of "1.5" the 1 is taken and ".5" is left over, which fails the parse.
        // strtoll clamps a value too large for 64 bits to the nearest limit.
        v.number = std::strtoll(s_.substr(start, p_ - start).c_str(), nullptr, 10);
        return true;
    }
    // Expects the position on the opening quote and leaves it behind the closing one. Text is
    // appended to out, so callers pass an empty string.
    bool string(std::string& out) {
        ++p_;  // the opening quote
        while (p_ < s_.size()) {
            const char c = s_[p_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= s_.size()) return false;
            const char e = s_[p_++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (p_ + 4 > s_.size()) return false;
                const long code = std::strtol(s_.substr(p_, 4).c_str(), nullptr, 16);
                p_ += 4;
                out += static_cast<char>(code & 0xFF);  // the tools escape single bytes only
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool array(JsonValue& v, int depth) {
        v.type = JsonValue::Type::Array;
        ++p_;
        blank();
        if (p_ < s_.size() && s_[p_] == ']') return ++p_, true;
        for (;;) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            blank();
            if (p_ >= s_.size()) return false;
            // After a comma a value has to follow, so "[1,]" is refused: value meets the ']' and
            // finds no number.
            if (s_[p_] == ',') { ++p_; continue; }
            if (s_[p_] == ']') return ++p_, true;
            return false;
        }
    }
    bool object(JsonValue& v, int depth) {
        v.type = JsonValue::Type::Object;
        ++p_;
        blank();
        if (p_ < s_.size() && s_[p_] == '}') return ++p_, true;
        for (;;) {
            blank();
            std::string key;
            if (p_ >= s_.size() || s_[p_] != '"' || !string(key)) return false;
            blank();
            if (p_ >= s_.size() || s_[p_++] != ':') return false;
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            // The last of two equal keys wins: {"a":1,"a":2} keeps 2.
            v.fields[key] = std::move(item);
            blank();
            if (p_ >= s_.size()) return false;
            if (s_[p_] == ',') { ++p_; continue; }
            if (s_[p_] == '}') return ++p_, true;
            return false;
        }
    }

    const std::string& s_;
    std::size_t p_ = 0;
};

}  // namespace

// A missing key yields a shared Null value, so lookups can be chained without checks. str then
// gives "" and num gives 0, the same as for a field of another type; has tells a missing key
// apart.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    static const JsonValue kNull;
    const auto it = fields.find(key);
    return it == fields.end() ? kNull : it->second;
}

std::optional<JsonValue> parseJson(const std::string& text) {
    Reader r(text);
    JsonValue v;
    if (!r.value(v) || !r.atEnd()) return std::nullopt;
    return v;
}

std::vector<JsonValue> parseJsonLines(const std::string& output, bool& allParsed) {
    std::vector<JsonValue> values;
    allParsed = true;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::optional<JsonValue> v = parseJson(line);
        if (!v) {
            // A bad line clears the flag but does not stop the loop, so the good lines around it
            // are still returned.
            allParsed = false;
            continue;
        }
        values.push_back(std::move(*v));
    }
    return values;
}

}  // namespace tavim::test

#pragma once
// Just enough JSON to read back what the tools print: objects, arrays,
// strings, integers, true, false and null.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavim::test {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool boolean = false;
    int64_t number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    const JsonValue& operator[](const std::string& key) const;
    std::string str(const std::string& key) const { return (*this)[key].text; }
    int64_t num(const std::string& key) const { return (*this)[key].number; }
};

// The value, or nullopt when text is not one whole JSON value.
std::optional<JsonValue> parseJson(const std::string& text);

// Every line of output parsed; fails the calling test through the returned
// flag when a line is not JSON.
std::vector<JsonValue> parseJsonLines(const std::string& output, bool& allParsed);

}  // namespace tavim::test

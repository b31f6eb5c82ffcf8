#pragma once
// Builds one JSON object on one line.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavimctl {

class JsonLine {
public:
    JsonLine& add(std::string_view key, std::string_view text);
    JsonLine& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonLine& add(std::string_view key, int64_t number);
    JsonLine& add(std::string_view key, int number) { return add(key, static_cast<int64_t>(number)); }
    JsonLine& add(std::string_view key, bool value);
    // value is already JSON (an array or object built elsewhere).
    JsonLine& addRaw(std::string_view key, std::string_view json);
    // Appends every field of other.
    JsonLine& merge(const JsonLine& other);
    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(std::string_view name);
    std::string body_;
};

// text as a JSON string literal, quotes included. Control characters are
// escaped; bytes that are not valid UTF-8 become \u00XX of the byte so the
// line stays valid JSON.
std::string jsonString(std::string_view text);

}  // namespace tavimctl

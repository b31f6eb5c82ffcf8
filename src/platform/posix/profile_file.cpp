// The private-profile rules, read by hand: POSIX has no INI service.
#include "platform/profile_file.h"

#include <fstream>

namespace tavim::platform {
namespace {

// Carriage return counts as blank because the file is read in binary mode, where getline leaves it
// at the end of a CRLF line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Folds only A to Z, whatever the locale, so bytes outside ASCII must match exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Keeps at most room - 1 characters: room 5 turns "abcdef" into "abcd". Room 0 has to return
// first, since room - 1 would wrap around to a huge limit.
std::string bounded(std::string_view value, std::size_t room) {
    if (room == 0) return std::string();
    if (value.size() > room - 1) value = value.substr(0, room - 1);
    return std::string(value);
}

}  // namespace

std::string readProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t room) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return bounded(fallback, room);

    const std::string_view wantedSection = trim(section);
    const std::string_view wantedKey = trim(key);
    std::string line;
    bool inSection = false;
    bool firstLine = true;
    while (std::getline(file, line)) {
        std::string_view view(line);
        // A UTF-8 byte-order mark, as editors on Windows like to write.
        if (firstLine && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
        firstLine = false;
        view = trim(view);
        if (view.empty()) continue;
        if (view.front() == '[') {
            const std::size_t end = view.find(']');
            const std::string_view name =
                trim(end == std::string_view::npos ? view.substr(1) : view.substr(1, end - 1));
            // Decided anew at each header, so a section that appears twice is searched in both
            // places.
            inSection = sameName(name, wantedSection);
            continue;
        }
        if (!inSection) continue;
        // Splits at the first equals sign: "a=b=c" has key a and value "b=c".
        const std::size_t equals = view.find('=');
        if (equals == std::string_view::npos) continue;
        if (!sameName(trim(view.substr(0, equals)), wantedKey)) continue;
        std::string_view value = trim(view.substr(equals + 1));
        // One matching pair of quotes comes off after the trim, so blanks inside it survive; the
        // size check leaves a lone quote alone.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // The first match ends the search, and a key with nothing after "=" gives an empty string,
        // not the fallback.
        return bounded(value, room);
    }
    return bounded(fallback, room);
}

}  // namespace tavim::platform

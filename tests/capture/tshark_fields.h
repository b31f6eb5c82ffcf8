#pragma once
// Reads a capture back with tshark and the library's dissector: one row of
// field texts per packet. Tests that need it skip when tshark is missing.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace tavim::test {

inline bool haveTshark() { return ::system("command -v tshark >/dev/null 2>&1") == 0; }

struct TsharkOutput {
    int status = -1;
    std::vector<std::vector<std::string>> rows;
    std::string text;
};

// tshark -r file -T fields with each of fields; the columns split at '|'.
inline TsharkOutput tsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                 const std::string& filter = "") {
    std::string command = "tshark -X lua_script:" TAVIM_DISSECTOR " -n -r '" + file + "' -T fields -E separator='|'";
    if (!filter.empty()) command += " -Y '" + filter + "'";
    for (const auto& f : fields) command += " -e " + f;
    command += " 2>&1";
    TsharkOutput out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
    out.status = ::pclose(pipe);
    size_t start = 0;
    while (start < out.text.size()) {
        size_t end = out.text.find('\n', start);
        if (end == std::string::npos) end = out.text.size();
        const std::string line = out.text.substr(start, end - start);
        start = end + 1;
        // tshark's own notes as root are not packets.
        if (line.find("Running as user") != std::string::npos) continue;
        std::vector<std::string> row;
        size_t p = 0;
        for (;;) {
            const size_t bar = line.find('|', p);
            row.push_back(line.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
            if (bar == std::string::npos) break;
            p = bar + 1;
        }
        out.rows.push_back(row);
    }
    return out;
}

}  // namespace tavim::test

#include "platform/file_system.h"

#include <windows.h>

#include <vector>

namespace tavim::platform {

std::string currentDirectory() {
    // First into the usual 260 characters. A longer directory is not cut: the
    // call then leaves the buffer unfilled and gives the size it needs, and
    // the path is read again in full.
    std::vector<char> buffer(MAX_PATH);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return std::string();
        if (length < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(length + 1);
    }
    return std::string();
}

bool fileExists(const char* path) {
    return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace tavim::platform

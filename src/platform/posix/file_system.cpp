#include "platform/file_system.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavim::platform {

std::string currentDirectory() {
    // getcwd fails with ERANGE while the buffer is too small; grow it until the
    // whole path fits rather than cutting a deep directory short.
    std::vector<char> buffer(512);
    while (buffer.size() <= (1u << 20)) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
    return std::string();
}

bool fileExists(const char* path) {
    struct stat info;
    return path != nullptr && stat(path, &info) == 0;
}

}  // namespace tavim::platform

#include "platform/profile_file.h"

#include <windows.h>

#include <vector>

namespace tavim::platform {

// GetPrivateProfileStringA applies the private-profile rules itself (names
// without regard to case, blanks trimmed, quotes stripped). It takes a full
// path: a bare file name would be looked up in the Windows folder, not in the
// current directory.
std::string readProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t room) {
    if (room == 0) return std::string();
    const std::string sectionText(section);
    const std::string keyText(key);
    const std::string fallbackText(fallback);
    std::vector<char> buffer(room, '\0');
    const DWORD length = GetPrivateProfileStringA(sectionText.c_str(), keyText.c_str(), fallbackText.c_str(),
                                                  buffer.data(), static_cast<DWORD>(room), path.c_str());
    return std::string(buffer.data(), length < room ? length : room - 1);
}

}  // namespace tavim::platform

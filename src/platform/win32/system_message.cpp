/*
 * Turns a Windows or Winsock error code into text, trimmed at the end so that it can close a
 * caller's own message.
 */
#include "platform/win32/system_message.h"

namespace tavim::platform {

std::string systemMessage(DWORD code) {
    char* buffer = nullptr;
    // The system allocates the text and stores its address in buffer, hence the cast and the
    // LocalFree below; inserts such as %1 stay unexpanded, as no arguments are passed.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // Also covers a failed lookup, so the result is never empty.
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

}  // namespace tavim::platform

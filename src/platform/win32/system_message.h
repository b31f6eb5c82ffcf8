#pragma once
// The system's own text for a Windows or Winsock error code.

#include <windows.h>

#include <string>

namespace tavim::platform {

// FormatMessageA's text for code, without the trailing period and line end;
// "error <code>" when the system has no text for it.
std::string systemMessage(DWORD code);

}  // namespace tavim::platform

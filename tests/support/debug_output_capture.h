#pragma once
// The library's debug output as a test sees it: on POSIX the lines go to
// standard error while TAVIM_DEBUG is set, so this sets it and captures
// standard error for as long as the object lives (or until take()).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tavim::test {

class DebugOutputCapture {
public:
    DebugOutputCapture() {
        if (const char* value = ::getenv("TAVIM_DEBUG")) previous_ = value;
        ::setenv("TAVIM_DEBUG", "1", 1);
        testing::internal::CaptureStderr();
    }
    ~DebugOutputCapture() {
        if (!taken_) take();
    }
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    // What was written so far; the capture ends here.
    std::string take() {
        taken_ = true;
        std::string text = testing::internal::GetCapturedStderr();
        if (previous_) ::setenv("TAVIM_DEBUG", previous_->c_str(), 1);
        else ::unsetenv("TAVIM_DEBUG");
        return text;
    }

private:
    std::optional<std::string> previous_;
    bool taken_ = false;
};

}  // namespace tavim::test

#pragma once
// --capture FILE: the library's capture of the command's traffic, from
// before the device opens until after it has closed.

#include <string>

#include <tavim/devices.h>

#include "exit_codes.h"
#include "printer.h"

namespace tavimctl {

class CaptureFile {
public:
    CaptureFile() = default;
    ~CaptureFile() {
        if (running_) tavim_capture_stop();
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Starts the capture when a file was named; kExitOk, or the failure
    // printed (exit code kExitInternal: the file cannot be written).
    int start(const std::string& file, const Printer& out) {
        if (file.empty()) return kExitOk;
        if (tavim_capture_start(file.c_str()) != TAVIM_OK)
            return out.fail(kExitInternal, std::string("--capture: ") + tavim_last_error());
        running_ = true;
        return kExitOk;
    }

private:
    bool running_ = false;
};

}  // namespace tavimctl

#pragma once
// Everything the tool prints on standard output: text lines with a
// timestamp, or with --json one JSON object per line. Only the main thread
// prints.

#include <chrono>
#include <string>

#include "device_session.h"
#include "json_line.h"
#include "message_view.h"

namespace tavimctl {

class Printer {
public:
    explicit Printer(bool json) : json_(json) {}
    // quiet: event lines other than "answer" and "error" are left out.
    // forms: how the user wrote C1 and C2, for response and notification lines.
    Printer(bool json, bool quiet, const HeaderForms& forms) : json_(json), quiet_(quiet), forms_(forms) {}
    bool json() const { return json_; }

    // An event line: text mode prints "HH:MM:SS.mmm text", JSON mode the
    // fields with "time" and "event" in front.
    void event(const std::string& name, const std::string& text, const JsonLine& fields,
               std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) const;
    // A device event as it came from the library.
    void deviceEvent(const DeviceEvent& e) const;
    // Plain output without a timestamp (tables, decoded trees).
    void text(const std::string& text) const;
    void jsonLine(const JsonLine& line) const;
    // The message goes to standard error; with --json an "error" line with
    // the exit code goes to standard output too. Returns code.
    int fail(int code, const std::string& message) const;

private:
    bool json_;
    bool quiet_ = false;
    HeaderForms forms_;
};

}  // namespace tavimctl

/*
 * Formats device events, errors and plain text for standard output. Each device event is turned
 * into a name, a readable text and a set of JSON fields; event() then applies the quiet filter and
 * picks one of the two renderings. Failures take the same path under the name "error", after their
 * message has gone to standard error.
 */
#include "printer.h"

#include <cstdio>
#include <ctime>

namespace tavimctl {
namespace {

std::string clockText(std::chrono::system_clock::time_point at, bool iso) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    // std::gmtime and std::localtime share a static result; only the main
    // thread prints.
    const std::tm* parts = iso ? std::gmtime(&seconds) : std::localtime(&seconds);
    // The "?" remains if the time cannot be broken down into parts. Milliseconds are added
    // separately because time_t and strftime stop at seconds; 7 ms prints as ".007". JSON gets UTC
    // with a Z, text local time.
    char text[64] = "?";
    if (parts != nullptr) std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", parts);
    char full[80];
    std::snprintf(full, sizeof full, iso ? "%s.%03dZ" : "%s.%03d", text, static_cast<int>(ms));
    return full;
}

void writeLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe or file is normally held back in a buffer; the flush lets a reader see each
    // event as it happens.
    std::fflush(stdout);
}

}  // namespace

void Printer::event(const std::string& name, const std::string& text, const JsonLine& fields,
                    std::chrono::system_clock::time_point at) const {
    // The filter goes by event name and applies to text and JSON alike, so renaming "answer" or
    // "error" would silence them in quiet mode.
    if (quiet_ && name != "answer" && name != "error") return;
    if (json_) {
        JsonLine line;
        line.add("time", clockText(at, true)).add("event", name).merge(fields);
        writeLine(line.str());
    } else {
        writeLine(clockText(at, false) + " " + name + (text.empty() ? "" : " " + text));
    }
}

// Lines carry e.at, the event's own time, because an event may wait in the queue before it is
// printed.
void Printer::deviceEvent(const DeviceEvent& e) const {
    JsonLine fields;
    switch (e.kind) {
    case DeviceEvent::Kind::State:
        fields.add("state", stateName(e.state)).add("value", e.state);
        event("state", stateName(e.state), fields, e.at);
        break;
    case DeviceEvent::Kind::Data:
        fields.add("hex", toHex(e.data)).add("length", static_cast<int64_t>(e.data.size()));
        event("data", toHex(e.data) + " (" + std::to_string(e.data.size()) + (e.data.size() == 1 ? " byte)" : " bytes)"),
              fields, e.at);
        break;
    case DeviceEvent::Kind::Response:
    case DeviceEvent::Kind::Notification:
        addMessageFields(fields, e.message);
        event(e.kind == DeviceEvent::Kind::Response ? "response" : "notification", messageSummary(e.message, forms_),
              fields, e.at);
        break;
    }
}

void Printer::text(const std::string& text) const {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void Printer::jsonLine(const JsonLine& line) const { writeLine(line.str()); }

// Handing the code back lets a caller report and leave in one statement, as in return
// out.fail(...).
int Printer::fail(int code, const std::string& message) const {
    std::fprintf(stderr, "tavimctl: %s\n", message.c_str());
    if (json_) {
        JsonLine fields;
        fields.add("exitCode", code).add("message", message);
        event("error", message, fields);
    }
    return code;
}

}  // namespace tavimctl

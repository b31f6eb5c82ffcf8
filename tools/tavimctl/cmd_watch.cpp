// tavimctl watch ADDRESS: open and print everything the device does.

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <string>

#include <tavim/devices.h>

#include "capture_file.h"
#include "commands.h"
#include "device_session.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "json_line.h"
#include "open_device.h"
#include "printer.h"

namespace tavimctl {

const char* const kWatchHelp = R"(usage: tavimctl watch ADDRESS [--duration SECONDS] [--idle-ms MS] [--capture FILE] [--stats] [--json]

Opens ADDRESS and prints every state change, every data delivery and every
response or notification with a timestamp, until interrupted (Ctrl-C,
SIGTERM) or until --duration has passed; then closes. Ends with exit code 8
when the device goes away first.

  --duration S   stop after S seconds (fractions allowed)
  --idle-ms MS   TCP/IP: the idle time after which a message without a payload
                 element is taken as whole (default 500); lower it for a
                 device that writes each message in one piece
  --capture FILE record the traffic into FILE (pcapng, for Wireshark/tshark
                 with tavim.lua; created for the owner alone)
  --stats        at the end, print the device's counters (tavim_stats)
  --json         JSON lines: {"event":"state"|"data"|"response"|"notification"|"error", "time":..., ...}
)";

namespace {

// The counters as one "stats" line: name=value pairs, or JSON fields.
void printStats(const tavim_device_stats& s, const Printer& out) {
    const std::pair<const char*, uint64_t> fields[] = {
        {"messages_in", s.messages_in},         {"messages_out", s.messages_out}, {"bytes_in", s.bytes_in},
        {"bytes_out", s.bytes_out},             {"dropped_bytes", s.dropped_bytes},
        {"dropped_messages", s.dropped_messages}, {"crc_errors", s.crc_errors}, {"queue_peak", s.queue_peak},
        {"reconnects", s.reconnects}};
    // Both forms are built in one pass from the same table, so text and JSON show the same names
    // in the same order.
    JsonLine json;
    std::string text;
    for (const auto& [name, value] : fields) {
        json.add(name, static_cast<int64_t>(value));
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // about "literal" + std::string temporaries.
        if (!text.empty()) text += ' ';
        text += name;
        text += '=';
        text += std::to_string(value);
    }
    out.event("stats", text, json);
}

}  // namespace

// Works in three stages: the command line, then the capture and the device, then a loop that
// prints events until the end time, an interrupt or a loss. Stopping by time or signal returns
// kExitOk; a loss returns kExitLinkLost.
int runWatch(const Args& args) {
    std::string address;
    bool json = false;
    // 0 means that no --duration was given, since the option itself refuses 0.
    double seconds = 0;
    long idleMs = 0;
    std::string captureFile;
    bool stats = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return printHelp(kWatchHelp);
        if (a == "--json") {
            json = true;
        } else if (a == "--duration") {
            char* end = nullptr;
            if (i + 1 < args.size()) seconds = std::strtod(args[++i].c_str(), &end);
            // end stays null when no value follows the option. The negated test also refuses NaN,
            // and the upper bound keeps the later conversion to clock ticks in range: 1e7 s is
            // 1e16 ns, well inside 64 bits.
            if (end == nullptr || *end != '\0' || !(seconds > 0) || seconds > 1e7)
                return usageError("watch", "--duration needs a number of seconds above 0");
        } else if (a == "--idle-ms") {
            char* end = nullptr;
            if (i + 1 < args.size()) idleMs = std::strtol(args[++i].c_str(), &end, 10);
            // "500ms" leaves end at the 'm' and is refused; an empty value gives 0, which the
            // lower bound refuses.
            if (end == nullptr || *end != '\0' || idleMs < 1 || idleMs > 600000)
                return usageError("watch", "--idle-ms needs milliseconds from 1 to 600000");
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--capture") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return usageError("watch", "--capture needs a file");
            captureFile = args[++i];
        } else if (a.rfind("--", 0) == 0) {
            return usageError("watch", "unknown option " + a);
        } else if (address.empty()) {
            address = a;
        } else {
            return usageError("watch", "one address only (" + a + "?)");
        }
    }
    if (address.empty()) return usageError("watch", "say which device: watch ADDRESS");

    const Printer out(json);
    CaptureFile capture;
    if (const int started = capture.start(captureFile, out); started != kExitOk) return started;
    DeviceSession session;
    if (const int opened = openForCommand(session, address, out, static_cast<int>(idleMs)); opened != kExitOk) return opened;
    // Without a duration the end is the largest time point, so the loop's time test stays true and
    // needs no second case.
    const auto end = seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds))
                                 : Clock::time_point::max();
    bool lost = false;
    while (!lost && !interrupted() && Clock::now() < end) {
        // Waits at most 100 ms at a time so that interrupted() is looked at between waits; with 30
        // ms of the duration left the slice is 30 ms.
        const auto slice = std::min(end, Clock::now() + std::chrono::milliseconds(100));
        const std::optional<DeviceEvent> e = session.next(slice);
        if (!e) continue;
        out.deviceEvent(*e);
        // Every delivery comes before the loss: nothing follows it.
        lost = e->kind == DeviceEvent::Kind::State && e->state == TAVIM_STATE_DISCONNECTED;
    }
    tavim_device_stats counters{};
    // Must come before close(), which sets the handle to null. After a loss the session still
    // holds the handle, so the counters can be asked for then too.
    const bool counted = stats && tavim_stats(session.device(), &counters) == TAVIM_OK;
    // Closing queues the disconnecting and disconnected states unless the link was lost, so
    // pending events are printed after it, not before.
    session.close();
    printPending(session, out);
    if (counted) printStats(counters, out);
    // The reason is still there after close(), which does not touch it; open() is what clears it.
    return lost ? out.fail(kExitLinkLost, "link lost: " + session.lossReason()) : kExitOk;
}

}  // namespace tavimctl

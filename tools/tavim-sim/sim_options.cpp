/*
 * Turns the argument list into Options and builds the address a host needs for the serial side.
 * parseOptions walks the arguments once, checks each value as it meets it, and after the loop
 * checks the combinations, since options may come in any order. The first problem ends parsing
 * with a message in error and no Options. serialAddress works from the same LineSettings that
 * frame the serial data, so the printed address matches what the simulator sends and expects.
 */
#include "sim_options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tavim::sim {

// The defaults and limits stated here are coded separately in Options, LineSettings and
// parseOptions, so a change has to be made in both places.
const char* const kUsage = R"(usage: tavim-sim [options]

A simulated TAVIM device. It listens on a loopback TCP port and on a new
pseudo-terminal, answers every request with a response that carries the
request's headers and payload, joins block series and answers the joined
message, and echoes anything else it receives.

On start it prints one line per endpoint and then "ready":
  tcp IP://127.0.0.1:PORT
  serial Serial://PORT=/dev/pts/N[,STARTINGBYTE=0x..][,ENDINGBYTE=0x..][,CRCMODE=1]
  ready
after that one line per event ("rx", "tx", "connect", "close", "note").

options:
  --tcp-port N      listen on 127.0.0.1:N (default 0: a free port)
  --no-tcp          no TCP endpoint
  --no-serial       no pseudo-terminal
  --start-byte HH   serial frames begin with byte 0xHH (default: no start byte)
  --end-byte HH     serial frames end with byte 0xHH (default 0A)
  --crc             serial frames carry a CRC-16/ARC
  --notify-ms N     send a notification every N ms on every link a host holds,
                    the first N ms after the host came (type 3, C1 1, C2 1,
                    payload: the link's sequence number 1, 2, ... as 4 bytes)
  --drop-after N    close a link once the simulator has sent N messages on it
                    (the pseudo-terminal is then gone for good)
  --duration S      stop after S seconds (default: run until SIGINT/SIGTERM)
  --quiet           print only the start lines
  --verbose         also log the bytes of every frame that could not be read
                    ("note ... dropped N bytes ..."), so a host that frames
                    differently shows here
  --help            this text

exit codes: 0 stopped normally, 2 bad arguments, 3 an endpoint could not be opened
)";

namespace {

bool parseInt(const std::string& text, long low, long high, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: 80x stops at the x and fails. strtol clamps a number too
    // big for long, and the clamped value then fails the callers' range check. The result is
    // written only on success.
    if (*end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

bool parseByte(const std::string& text, uint8_t& out) {
    std::string digits = text;
    // 0x0D loses its prefix and gives 13, the same as 0D or D. A bare 0x is too short to be
    // stripped and fails below, where strtol stops at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    if (digits.empty() || digits.size() > 2) return false;
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 16);
    if (*end != '\0') return false;
    out = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Refers to the argument itself, not to position i: fetching a value moves i forward, and
        // error messages must still name the option.
        const std::string& a = args[i];
        const auto fail = [&](const std::string& why) -> std::optional<Options> {
            error = why;
            return std::nullopt;
        };
        // The option's value, or nullptr when it is missing.
        const auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        long n = 0;
        uint8_t b = 0;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--no-tcp") {
            o.tcp = false;
        } else if (a == "--no-serial") {
            o.serial = false;
        } else if (a == "--crc") {
            o.line.crc = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--tcp-port") {
            const std::string* v = value();
            // The null test comes first because the value is dereferenced right after it. The
            // range makes the cast to uint16_t lossless.
            if (v == nullptr || !parseInt(*v, 0, 65535, n)) return fail("--tcp-port needs a port number 0-65535");
            o.tcpPort = static_cast<uint16_t>(n);
        } else if (a == "--start-byte" || a == "--end-byte") {
            const std::string* v = value();
            if (v == nullptr || !parseByte(*v, b)) return fail(a + " needs a byte in hex (02, 0x0D)");
            // A byte that is a hex digit would be read as part of the payload.
            if (std::isxdigit(b)) return fail(a + " must not be a hex digit character");
            if (a == "--start-byte") {
                o.line.hasStartByte = true;
                o.line.startByte = b;
            } else {
                o.line.endByte = b;
            }
        } else if (a == "--notify-ms" || a == "--drop-after") {
            const std::string* v = value();
            // Zero is refused because in Options it means the feature is off. The upper limit fits
            // an int, so the cast below keeps the value.
            if (v == nullptr || !parseInt(*v, 1, 1000000000, n)) return fail(a + " needs a number of at least 1");
            (a == "--notify-ms" ? o.notifyMs : o.dropAfter) = static_cast<int>(n);
        } else if (a == "--duration") {
            const std::string* v = value();
            // Stays null when the value is missing, so the check below must test v before it looks
            // at *end.
            char* end = nullptr;
            if (v != nullptr) o.durationSeconds = std::strtod(v->c_str(), &end);
            // Written as !(x > 0) so that NaN is refused too, as it fails every ordered
            // comparison. The upper limit also keeps out infinity and lets the duration fit the
            // clock's ticks.
            if (v == nullptr || *end != '\0' || !(o.durationSeconds > 0) || o.durationSeconds > 1e7)
                return fail("--duration needs a number of seconds above 0");
        } else {
            return fail("unknown option " + a + " (see --help)");
        }
    }
    // Asking for help needs no endpoint, so this check is skipped then.
    if (!o.help && !o.tcp && !o.serial) {
        error = "nothing to serve: --no-tcp and --no-serial leave no endpoint";
        return std::nullopt;
    }
    if (o.quiet && o.verbose) {
        error = "--quiet and --verbose exclude each other";
        return std::nullopt;
    }
    // Either byte may be a default: --start-byte 0A alone collides with the default end byte 0A.
    // Without a start byte its stored default does not count, so --end-byte 02 is accepted.
    if (o.line.hasStartByte && o.line.startByte == o.line.endByte) {
        error = "the start byte and the end byte must differ";
        return std::nullopt;
    }
    return o;
}

std::string serialAddress(const std::string& devicePath, const LineSettings& line) {
    std::string address = "Serial://PORT=" + devicePath;
    // The longest piece, the start byte setting, takes 18 characters plus the terminator.
    char text[32];
    if (line.hasStartByte) {
        std::snprintf(text, sizeof text, ",STARTINGBYTE=0x%02X", line.startByte);
        address += text;
    }
    // Must name the same byte as the default in LineSettings, or a host would not be told of a
    // differing end byte.
    if (line.endByte != 0x0A) {
        std::snprintf(text, sizeof text, ",ENDINGBYTE=0x%02X", line.endByte);
        address += text;
    }
    if (line.crc) address += ",CRCMODE=1";
    return address;
}

}  // namespace tavim::sim

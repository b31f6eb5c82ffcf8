#include "transport/serial/serial_address.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "codec/hex_text.h"

namespace tavim {
namespace {

constexpr std::string_view kPrefix = "SERIAL://";
constexpr std::size_t kMaxAddressLength = 255;

// Each delimiter ends a piece (empty where two meet or at the start); a
// delimiter at the very end adds no empty piece; an empty text has none.
std::vector<std::string_view> split(std::string_view text, char delimiter) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The same six characters as isspace in the C locale, whatever locale the host has set: '\t' to
// '\r' are the codes 9 to 13.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Leading decimal number with an optional sign, as atoi reads it; 0 when the
// text has no leading digits; nullopt outside the int range.
std::optional<int> decimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps value from overflowing however many digits follow. INT_MAX + 1 has
        // to pass, as it is the magnitude of INT_MIN: "-2147483648" is taken, while "2147483648"
        // is refused after the loop.
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

// The whole text is a decimal number (an optional sign and digits only).
bool wholeDecimal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // A sign alone is no number. The range is not looked at here; decimal() judges it when the
    // value is read.
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "0X" and one or two hex digits, nothing else.
bool wholeFrameByte(std::string_view upperValue) {
    // Narrower than frameByte: "0X2" and "0X0D" pass, but "0X0D0A", which frameByte reads as 0x0D,
    // does not.
    if (upperValue.size() < 3 || upperValue.size() > 4 || upperValue.substr(0, 2) != "0X") return false;
    for (const char c : upperValue.substr(2))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool knownName(std::string_view name) {
    for (const char* known : {"PORT", "BAUDRATE", "DATABITS", "PARITY", "STOPBITS", "STARTINGBYTE", "ENDINGBYTE",
                              "CRCMODE"})
        if (name == known) return true;
    return false;
}

// STARTINGBYTE/ENDINGBYTE "0X<h[h]...>": the one or two characters after
// "0X", read as a base-16 number the way strtol reads it (so "0X2" is 0x02
// and "0X0D0A" is 0x0D); nullopt without a leading hex digit.
std::optional<uint8_t> frameByte(std::string_view upperValue) {
    if (upperValue.size() < 3 || upperValue.substr(0, 2) != "0X") return std::nullopt;
    // A copy, because strtol needs a terminated string and a view has no terminator.
    const std::string digits(upperValue.substr(2, 2));
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 16);
    // strtol leaves end at the start when it converts nothing, which tells "0XG1" from a real 0.
    if (end == digits.c_str()) return std::nullopt;
    return static_cast<uint8_t>(value & 0xFF);
}

std::optional<int> parity(std::string_view v) {
    if (v == "NONE" || v == "N") return 0;
    if (v == "ODD" || v == "O") return 1;
    if (v == "EVEN" || v == "E") return 2;
    if (v == "MARK" || v == "M") return 3;
    if (v == "SPACE" || v == "S") return 4;
    return std::nullopt;
}

// The result is a code and not a count: "1" gives 0 and "1.5" gives 1, the numbers of Win32's
// ONESTOPBIT and ONE5STOPBITS.
std::optional<int> stopBits(std::string_view v) {
    if (v == "1") return 0;
    if (v == "1.5") return 1;
    if (v == "2") return 2;
    return std::nullopt;
}

// PORT: COM<n> is the platform's path of that port (/dev/ttyS<n-1> on
// Linux); "/..." is a device path as written.
std::optional<std::string> portPath(std::string_view rawValue, std::string_view upperValue) {
    // Taken from the raw value, as device paths are case-sensitive on Linux.
    if (!rawValue.empty() && rawValue.front() == '/') return std::string(rawValue);
    if (upperValue.substr(0, 3) != "COM") return std::nullopt;
    const std::optional<int> number = decimal(upperValue.substr(3));
    // "COM" without digits reads as 0 and fails here, as "COM0" does; "COM3X" reads as 3, so only
    // the strict pass refuses it.
    if (!number || *number < 1) return std::nullopt;
    return platform::comPortPath(*number);
}

}  // namespace

std::optional<SerialAddress> parseSerialAddress(std::string_view address, SerialAddressRefusal* refusal, bool strict) {
    // toupper maps one character to one, so positions in the upper-case copy
    // are positions in the caller's text.
    const std::string upper = toUpperText(address);
    std::string_view rest = address;
    const bool prefixed =
        upper.size() >= kPrefix.size() && std::string_view(upper).substr(0, kPrefix.size()) == kPrefix;
    if (prefixed) rest.remove_prefix(kPrefix.size());

    // The raw views point into the caller's text and not into upper, so a piece must not outlive
    // address.
    struct Piece {
        std::string name;           // upper case
        std::string_view rawName;   // as written, trimmed
        std::string_view rawValue;  // as written, trimmed
        std::string value;          // upper case
    };
    std::vector<Piece> pieces;
    std::string_view notAPair;  // strict: the first piece that is not NAME=VALUE
    for (std::string_view piece : split(rest, ',')) {
        const std::vector<std::string_view> parts = split(piece, '=');
        // "PARITY=" gives one part and "A=B=C" three, so both are passed over, whereas "A=B="
        // gives two and counts as a pair.
        if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
            // Blank pieces are not noted, so the doubled comma in "PORT=COM3,,PARITY=N" is
            // accepted in strict mode too.
            if (notAPair.empty() && !trim(piece).empty()) notAPair = trim(piece);
            continue;
        }
        const std::string_view rawName = trim(parts[0]);
        const std::string_view rawValue = trim(parts[1]);
        pieces.push_back({toUpperText(rawName), rawName, rawValue, toUpperText(rawValue)});
    }
    const auto refuse = [&](std::string reason) -> std::optional<SerialAddress> {
        if (refusal != nullptr) {
            // Tells the caller whether the text was of the serial form at all: it has the prefix
            // or a PORT pair, however wrong that pair's value. It is written only on a refusal.
            refusal->serialForm = prefixed;
            for (const Piece& p : pieces) refusal->serialForm = refusal->serialForm || p.name == "PORT";
            refusal->reason = std::move(reason);
        }
        return std::nullopt;
    };
    const auto badValue = [&](const Piece& p, const char* expected) {
        return refuse(p.name + " value \"" + std::string(p.rawValue) + "\" is not " + expected);
    };
    // Checked only now so that an overlong address still gets its serialForm. The prefix counts
    // towards the length; 255 characters pass.
    if (address.size() > kMaxAddressLength) {
        return refuse("longer than " + std::to_string(kMaxAddressLength) + " characters");
    }
    // Looks at spelling only, before any value is read. Ranges, PARITY and STOPBITS are left to
    // the loop further down, which refuses them in both modes.
    if (strict) {
        if (!notAPair.empty()) return refuse(std::string("\"").append(notAPair) + "\" is not of the form KEY=VALUE");
        for (const Piece& p : pieces) {
            const auto notWhole = [&](const char* expected) {
                return refuse(std::string(p.rawName) + " value \"" + std::string(p.rawValue) + "\" is not " + expected);
            };
            if (!knownName(p.name)) {
                return refuse(std::string("unknown key ").append(p.rawName) + " (value \"" + std::string(p.rawValue) +
                              "\"); the keys are PORT, BAUDRATE, DATABITS, PARITY, STOPBITS, STARTINGBYTE, "
                              "ENDINGBYTE and CRCMODE");
            }
            // decimal() stops at the first character that is no digit, so without this check
            // "9600X" would pass as 9600.
            if ((p.name == "BAUDRATE" || p.name == "DATABITS" || p.name == "CRCMODE") && !wholeDecimal(p.value))
                return notWhole("a decimal number");
            if (p.name == "PORT" && p.value.substr(0, 3) == "COM" &&
                !wholeDecimal(std::string_view(p.value).substr(3)))
                return notWhole("COM<number> (from 1) or a device path beginning with \"/\"");
            if ((p.name == "STARTINGBYTE" && p.value != "NONE") || p.name == "ENDINGBYTE") {
                if (!wholeFrameByte(p.value)) return notWhole(p.name == "ENDINGBYTE" ? "0X<hh>" : "0X<hh> or NONE");
            }
        }
    }

    SerialAddress result;
    std::optional<std::string> path;
    const Piece* portPiece = nullptr;
    for (const Piece& p : pieces) {
        const std::string& name = p.name;
        const std::string& value = p.value;
        if (name == "PORT") {
            // A bad path is not refused at once, so the last PORT decides: "PORT=COM0,PORT=COM3"
            // gives COM3, and the reverse order is refused after the loop.
            path = portPath(p.rawValue, value);
            portPiece = &p;
        } else if (name == "BAUDRATE" || name == "DATABITS" || name == "CRCMODE") {
            const std::optional<int> number = decimal(value);
            // Only a number outside the int range ends up here; in lenient mode a text without
            // digits reads as 0, so "CRCMODE=ON" leaves the check off, as does any number but 1.
            if (!number) return badValue(p, "a decimal number in the int range");
            if (name == "BAUDRATE") result.line.baudRate = *number;
            else if (name == "DATABITS") result.line.dataBits = *number;
            else result.framing.crc = *number == 1;
        } else if (name == "PARITY") {
            const std::optional<int> parityValue = parity(value);
            if (!parityValue) return badValue(p, "NONE, ODD, EVEN, MARK or SPACE");
            result.line.parity = *parityValue;
        } else if (name == "STOPBITS") {
            const std::optional<int> s = stopBits(value);
            if (!s) return badValue(p, "1, 1.5 or 2");
            result.line.stopBits = *s;
        } else if (name == "STARTINGBYTE") {
            // NONE has to be caught before frameByte, which would refuse it for want of "0X".
            // ENDINGBYTE has no such case, so NONE is refused there.
            if (value == "NONE") {
                result.framing.hasStartByte = false;
                continue;
            }
            const std::optional<uint8_t> b = frameByte(value);
            if (!b) return badValue(p, "0X<hex digits> or NONE");
            result.framing.hasStartByte = true;
            result.framing.startByte = *b;
        } else if (name == "ENDINGBYTE") {
            const std::optional<uint8_t> b = frameByte(value);
            if (!b) return badValue(p, "0X<hex digits>");
            result.framing.endByte = *b;
        }
    }
    // Without the prefix this refusal carries serialForm false, so the caller can tell an address
    // of another form from a serial one with a bad port.
    if (portPiece == nullptr) return refuse("no PORT given");
    if (!path) return badValue(*portPiece, "COM<number> (from 1) or a device path beginning with \"/\"");
    result.path = std::move(*path);
    return result;
}

}  // namespace tavim

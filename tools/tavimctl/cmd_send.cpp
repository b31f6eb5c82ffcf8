// tavimctl send ADDRESS ...: open, send, wait for the answer, print it, close.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include "capture_file.h"
#include "commands.h"
#include "device_session.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "message_view.h"
#include "open_device.h"
#include "printer.h"

namespace tavimctl {

// The defaults named in this text are set in code: the time-out in SendOptions, the type and tag
// in parse, and the --expect default at the end of parse. Change them together.
const char* const kSendHelp = R"(usage: tavimctl send ADDRESS WHAT... [options]

Opens ADDRESS, sends each WHAT in the order given, waits for the answer to
each, prints it decoded, and closes. Every state change, data delivery and
message is printed with a timestamp as it arrives.

WHAT:
  --hex TEXT        hex text as it stands, sent with tavim_send_hex
                    (an even number of hex digits, no separators)
  --bytes HEX       bytes written in hex (blanks, ':' or '-' between pairs
                    allowed), sent with tavim_send
  a TAVIM message, sent with tavim_send_message, built from:
  --type N          message type (default 1, a request)
  --c1 N, --c2 N    header numbers (default 0); N decimal or 0x hex
  --tag HEX         payload tag (default C4)
  --payload HEX     payload bytes (default none); --payload @FILE reads the
                    hex text from FILE, --payload - from standard input
                    (blanks and line breaks between pairs allowed)
  --hex and --bytes may be repeated; at most one message is built.
  Header numbers in the output are written as given (--c2 0x10: C2=0x10).

options:
  --blocks SIZE     send each WHAT as a block series (a head block and slices
                    of at most SIZE bytes; one tavim_send_message per block)
  --expect KIND     what answers: response (default when a message is built),
                    data (any received data; the default otherwise) or none
  --timeout MS      how long to wait for each answer (default 5000)
  --idle-ms MS      TCP/IP: the idle time after which a message without a
                    payload element is taken as whole (default 500); lower it
                    for a device that writes each message in one piece
  --quiet           print only the decoded answer (and errors)
  --capture FILE    record the traffic into FILE (pcapng, for Wireshark/tshark
                    with tavim.lua; created for the owner alone)
  --json            JSON lines: {"event":"state"|"sent"|"data"|"response"|
                    "notification"|"answer"|"error", "time":..., ...}

An interrupt (Ctrl-C) while waiting closes the device and exits with 130.
)";

namespace {

// Which event ends the wait for an item: a decoded response, any received data, or no wait at all.
enum class Expect { Response, Data, None };

// One thing to send. The kind picks the field that counts: hexText for HexText, bytes for the
// other two; the unused one stays empty.
struct Item {
    enum class Kind { HexText, Bytes, Message } kind;
    std::string hexText;  // HexText: as given
    Bytes bytes;          // Bytes, Message: what goes out
};

// Filled by parse and then only read, by runSend and Sender. The items stand in sending order. A
// blockSize of 0 means no block series, which is why --blocks refuses 0.
struct SendOptions {
    std::string address;
    std::vector<Item> items;
    uint32_t blockSize = 0;
    // Empty until parse has seen all options, because the default depends on whether a message is
    // built. Sender dereferences it unchecked, so it must be set before sending.
    std::optional<Expect> expect;
    int timeoutMs = 5000;
    int idleMs = 0;  // the framing's idle wait; 0 the library's default
    bool json = false;
    bool quiet = false;
    std::string captureFile;
    std::optional<HeaderForms> forms;  // set when a message is built from --c1, --c2 ...
};

// The text of --payload: as given, or from @FILE or - (standard input).
bool payloadText(const std::string& value, std::string& text, std::string& error) {
    // Standard input is read to its end, so this blocks until the input closes. It can be used up
    // only once: a second "--payload -" would find nothing left.
    if (value == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            error = "cannot read standard input";
            return false;
        }
        return true;
    }
    // An empty value is accepted and gives a message without payload bytes.
    if (value.empty() || value[0] != '@') {
        text = value;
        return true;
    }
    std::ifstream file(value.substr(1), std::ios::binary);
    if (!file) {
        error = "cannot read " + value.substr(1) + ": " + std::strerror(errno);
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// Decimal, or hex with 0x: 0 to 2147483647.
bool parseNumber(const std::string& text, int32_t& out, bool hexOnly = false) {
    // The output is written only on success. "0x10" gives 16 and "10" gives 10; with hexOnly the
    // prefix may be left out, so "C4" gives 196. A leading zero does not mean octal: "010" is 10.
    if (text.empty()) return false;
    const bool hex = hexOnly || (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'));
    const std::string digits = hex && text.size() > 2 && (text[1] == 'x' || text[1] == 'X') ? text.substr(2) : text;
    // Refuses a sign at the start of the digits, which strtoll would accept, also after the
    // prefix, as in "0x-5".
    if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
    char* end = nullptr;
    const long long value = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    // The end check refuses trailing characters such as "12ms". A number too large for long long
    // comes back as its largest value, so the upper limit catches that too and the cast below
    // cannot lose anything.
    if (*end != '\0' || value < 0 || value > 2147483647LL) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// Stricter than parseHex: no separators, because without --blocks this text goes to the library
// exactly as typed. Positions count from 1, so "C0 1" is refused for the blank at position 3. A
// bad character is reported before an odd length.
bool strictHexText(const std::string& text, std::string& error) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            error = std::string("'") + c + "' at position " + std::to_string(i + 1) + " is not a hex digit";
            return false;
        }
    }
    if (text.size() % 2 != 0) {
        error = "odd number of hex digits";
        return false;
    }
    return true;
}

// Copies the bytes out, so the result outlives the release of the record. A null record or one
// without bytes gives an empty result, which parse takes as a failed build.
Bytes recordBytes(TAVIMMessageRecord* r) {
    Bytes b;
    if (r != nullptr && r->messageBytes != nullptr && r->messageLength > 0)
        b.assign(r->messageBytes, r->messageBytes + r->messageLength);
    return b;
}

// Returns kExitOk with options filled, or the exit code (usage, malformed hex).
int parse(const Args& args, SendOptions& o, bool& help) {
    // Message options only collect values here; the message itself is built after the loop, when
    // all of them are known. Among repeated options such as --c1 or --payload the last one wins,
    // while --hex and --bytes each add an item.
    bool message = false;
    int32_t type = TAVIM_MESSAGE_REQUEST, c1 = 0, c2 = 0, tag = TAVIM_TAG_PAYLOAD;
    Bytes payload;
    HeaderForms forms;
    std::size_t messageAt = 0;
    // Looks for --json ahead of the main loop, so that malformed hex in front of it is already
    // reported through a printer in JSON mode.
    for (const std::string& a : args) o.json = o.json || a == "--json";
    const Printer out(o.json);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
            return kExitOk;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        // Whatever does not start with two dashes is the address, and a second one is refused.
        // Option values do not get here, because the loop steps over them below.
        if (a.rfind("--", 0) != 0) {
            if (!o.address.empty()) return usageError("send", "one address only (" + a + "?)");
            o.address = a;
            continue;
        }
        static const char* const kValued[] = {"--hex",  "--bytes",  "--payload", "--type",    "--c1",
                                              "--c2",   "--tag",    "--blocks",  "--expect", "--timeout",
                                              "--capture", "--idle-ms"};
        if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued))
            return usageError("send", "unknown option " + a);
        if (i + 1 >= args.size()) return usageError("send", a + " needs a value");
        // Takes the next argument as the value whatever it looks like, so "--payload -" works. The
        // step of i keeps the value from being read as an address or option.
        const std::string& v = args[++i];
        std::string error;
        if (a == "--hex") {
            if (!strictHexText(v, error)) return out.fail(kExitMalformedHex, "malformed hex in --hex: " + error);
            o.items.push_back({Item::Kind::HexText, v, {}});
        } else if (a == "--bytes") {
            const std::optional<Bytes> b = parseHex(v, error);
            if (!b) return out.fail(kExitMalformedHex, "malformed hex in --bytes: " + error);
            if (b->empty()) return out.fail(kExitMalformedHex, "malformed hex in --bytes: no bytes given");
            o.items.push_back({Item::Kind::Bytes, {}, *b});
        } else if (a == "--payload") {
            std::string text;
            if (!payloadText(v, text, error)) return usageError("send", "--payload " + v + ": " + error);
            const std::optional<Bytes> b = parseHex(text, error);
            // The source is named only when the text came from a file or standard input; hex given
            // directly is left out of the error.
            if (!b) return out.fail(kExitMalformedHex, "malformed hex in --payload" + (v == text ? "" : " " + v) + ": " + error);
            payload = *b;
        } else if (a == "--type" || a == "--c1" || a == "--c2" || a == "--tag") {
            int32_t n = 0;
            // A tag is always read as hex and may not be 0; the other numbers may be 0. The value
            // then goes to the one variable that matches the option.
            if (!parseNumber(v, n, a == "--tag") || (a == "--tag" && n == 0))
                return usageError("send", a + " " + v + " is not a number from 0 to 2147483647" +
                                              (a == "--tag" ? " written in hex" : ""));
            (a == "--type" ? type : a == "--c1" ? c1 : a == "--c2" ? c2 : tag) = n;
            // Keeps the way the number was typed, since n alone no longer tells 16 from 0x10. The
            // printer and the decoded answer use it.
            if (a == "--c1") forms.c1 = numberForm(v);
            if (a == "--c2") forms.c2 = numberForm(v);
        } else if (a == "--blocks") {
            int32_t n = 0;
            if (!parseNumber(v, n) || n < 1) return usageError("send", "--blocks needs a slice size of at least 1");
            o.blockSize = static_cast<uint32_t>(n);
        } else if (a == "--expect") {
            if (v == "response") o.expect = Expect::Response;
            else if (v == "data") o.expect = Expect::Data;
            else if (v == "none") o.expect = Expect::None;
            else return usageError("send", "--expect takes response, data or none");
        } else if (a == "--capture") {
            if (v.empty()) return usageError("send", "--capture needs a file");
            o.captureFile = v;
        } else if (a == "--timeout") {
            int32_t n = 0;
            if (!parseNumber(v, n) || n < 1) return usageError("send", "--timeout needs milliseconds (at least 1)");
            o.timeoutMs = n;
        } else if (a == "--idle-ms") {
            int32_t n = 0;
            if (!parseNumber(v, n) || n < 1 || n > 600000)
                return usageError("send", "--idle-ms needs milliseconds from 1 to 600000");
            o.idleMs = n;
        }
        if (a == "--type" || a == "--c1" || a == "--c2" || a == "--tag" || a == "--payload") {
            // Remembers where the first message option stood among the items, so the message keeps
            // that place. With --hex A --c1 5 --hex B the value is 1, and the message goes out
            // between A and B. Later message options leave it alone.
            if (!message) messageAt = o.items.size();
            message = true;
        }
    }
    if (o.address.empty()) return usageError("send", "say which device: send ADDRESS ...");
    if (message) {
        // The record is needed only for its bytes: they are copied, the record is released, and
        // sending builds a fresh record from the copy.
        TAVIMMessageRecord* r = CreateTAVIMMessage(type, c1, c2, tag, payload.empty() ? nullptr : payload.data(),
                                                   static_cast<int32_t>(payload.size()));
        Bytes bytes = recordBytes(r);
        ReleaseTAVIMMessage(r);
        if (bytes.empty()) return out.fail(kExitInternal, "the library could not build the message");
        o.forms = forms;
        o.items.insert(o.items.begin() + static_cast<std::ptrdiff_t>(messageAt), Item{Item::Kind::Message, {}, bytes});
    }
    if (o.items.empty()) return usageError("send", "nothing to send: give --hex, --bytes or a message (--c1, --payload ...)");
    // Set last, so an explicit --expect wins wherever it stands. One built message makes Response
    // the default for all items of the command, the --hex and --bytes ones included.
    if (!o.expect) o.expect = message ? Expect::Response : Expect::Data;
    return kExitOk;
}

// Sends items over an open session and turns each outcome into an exit code. Every send passes
// through report, which prints the "sent" line; only after a successful send does waitForAnswer
// read events. It holds references only, so the options, session and printer must outlive it, as
// they do in runSend.
class Sender {
public:
    Sender(const SendOptions& o, DeviceSession& session, const Printer& out) : o_(o), session_(session), out_(out) {}

    // Sends one item (all of its blocks) and waits for its answer.
    int sendAndWait(const Item& item) {
        // Hex text goes out as typed only when no block size is set. Cutting it into slices needs
        // bytes, so with --blocks it takes the other path.
        const int sent = item.kind == Item::Kind::HexText && o_.blockSize == 0 ? sendHexText(item.hexText)
                                                                                 : sendBytes(item);
        if (sent != kExitOk) return sent;
        if (*o_.expect == Expect::None) return kExitOk;
        return waitForAnswer();
    }

private:
    int sendHexText(const std::string& text) {
        return report(tavim_send_hex(session_.device(), text.c_str()), text, "tavim_send_hex");
    }

    int sendBytes(const Item& item) {
        Bytes bytes = item.bytes;
        // Dereferenced without a check because parse let only strict hex pairs through; unused_
        // merely takes the error text that parseHex asks for.
        if (item.kind == Item::Kind::HexText) bytes = *parseHex(item.hexText, unused_);
        if (o_.blockSize == 0) {
            if (item.kind == Item::Kind::Bytes)
                return report(tavim_send(session_.device(), bytes.data(), static_cast<int>(bytes.size())),
                              toHex(bytes), "tavim_send");
            return sendRecord(bytes);
        }
        // A block series: the head block and the slices, one record each.
        TAVIMMessageRecord* whole = CreateTAVIMMessageFromBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
        // The slices, rounded up, plus one head block: 10 bytes at a block size of 4 give (10 + 3)
        // / 4 = 3 slices and a count of 4. The sum is 64 bits wide, so a block size near its limit
        // does not overflow it.
        const uint64_t count = (bytes.size() + o_.blockSize - 1) / o_.blockSize + 1;
        if (whole == nullptr || count > 1000000)
            return out_.fail(kExitInternal, "cannot split " + std::to_string(bytes.size()) + " bytes into blocks");
        std::vector<TAVIMMessageRecord*> blocks(static_cast<std::size_t>(count), nullptr);
        const int32_t made = BuildTAVIMBlockMessages(whole, o_.blockSize, blocks.data(), static_cast<int32_t>(count));
        ReleaseTAVIMMessage(whole);
        // A series that came out short is not sent at all: status starts as a failure, and the
        // loop then only releases the blocks that were made.
        int status = made == static_cast<int32_t>(count) ? kExitOk : out_.fail(kExitInternal, "the block series is incomplete");
        for (int32_t i = 0; i < made; ++i) {
            TAVIMMessageRecord* block = blocks[static_cast<std::size_t>(i)];
            // After the first failed block the rest are skipped, but the loop runs on because each
            // record still has to be released.
            if (status == kExitOk)
                status = report(tavim_send_message(session_.device(), block), toHex(recordBytes(block)),
                                "tavim_send_message", "block " + std::to_string(i) + " of " + std::to_string(made));
            ReleaseTAVIMMessage(block);
        }
        return status;
    }

    int sendRecord(const Bytes& bytes) {
        TAVIMMessageRecord* r = CreateTAVIMMessageFromBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
        if (r == nullptr) return out_.fail(kExitInternal, "out of memory");
        const int result = tavim_send_message(session_.device(), r);
        ReleaseTAVIMMessage(r);
        return report(result, toHex(bytes), "tavim_send_message");
    }

    // Prints the "sent" line and turns a send result into an exit code.
    int report(int result, const std::string& hex, const char* how, const std::string& note = "") {
        // The error text is fetched before anything is printed or waited for, so it belongs to
        // this send. The waiting below may take up to kLossReport.
        const std::string why = result == TAVIM_OK ? "" : tavim_last_error();
        // The line is printed for failed sends too, with the error's name added, so the output
        // shows what was tried before the failure is reported.
        JsonLine fields;
        fields.add("hex", hex).add("via", how).add("result", result);
        if (result != TAVIM_OK) fields.add("error", tavim_error_name(result));
        if (!note.empty()) fields.add("note", note);
        out_.event("sent", hex + " via " + how + (note.empty() ? "" : " (" + note + ")") +
                               (result == TAVIM_OK ? "" : std::string(" -> ") + tavim_error_name(result)),
                   fields);
        switch (result) {
        case TAVIM_OK: return kExitOk;
        case TAVIM_E_CLOSED:
            // What arrived before the loss is still printed, then the loss.
            waitForLoss(kLossReport);
            return out_.fail(kExitLinkLost, "link lost: " + why);
        case TAVIM_E_TIMEOUT: return out_.fail(kExitTimeout, "time-out while sending: " + why);
        default:
            // A send on a link that just broke can fail before the loss is
            // known; the loss, when it follows, tells the two cases apart.
            if (waitForLoss(kLossReport)) {
                return out_.fail(kExitLinkLost, "link lost while sending: " + session_.lossReason());
            }
            return out_.fail(kExitSendFailed, std::string(how) + " failed: " + why);
        }
    }

    // Prints events until the link is reported lost (true) or limit passes.
    bool waitForLoss(std::chrono::milliseconds limit) {
        // Fixed once, so a steady flow of events does not extend the wait.
        const auto deadline = Clock::now() + limit;
        while (const std::optional<DeviceEvent> e = session_.next(deadline)) {
            out_.deviceEvent(*e);
            if (e->kind == DeviceEvent::Kind::State && e->state == TAVIM_STATE_DISCONNECTED) return true;
        }
        return false;
    }

    int waitForAnswer() {
        // One deadline covers the whole wait: events that are not the expected answer are printed
        // but do not restart the time-out.
        const auto deadline = Clock::now() + std::chrono::milliseconds(o_.timeoutMs);
        for (;;) {
            if (interrupted()) return out_.fail(kExitInterrupted, "interrupted before the answer came");
            // Waits in steps of at most 100 ms so that an interrupt is noticed soon. With a
            // time-out of 250 ms and no events the steps end at about 100, 200 and 250 ms.
            const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
            const std::optional<DeviceEvent> e = session_.next(slice);
            if (!e) {
                // An empty result may only mean that this step ran out; it is a time-out only once
                // the full deadline has passed.
                if (Clock::now() < deadline) continue;
                return out_.fail(kExitTimeout, "time-out: no answer within " + std::to_string(o_.timeoutMs) + " ms");
            }
            out_.deviceEvent(*e);
            // Every delivery comes before the loss: nothing follows it.
            if (e->kind == DeviceEvent::Kind::State && e->state == TAVIM_STATE_DISCONNECTED)
                return out_.fail(kExitLinkLost, "link lost before the answer came: " + session_.lossReason());
            if (e->kind == DeviceEvent::Kind::Data && *o_.expect == Expect::Data) {
                // A response or notification has its message line too.
                printPending(session_, out_);
                return printAnswer(e->data);
            }
            // With Response expected, plain data and notifications are printed above and the wait
            // goes on.
            if (e->kind == DeviceEvent::Kind::Response && *o_.expect == Expect::Response)
                return printAnswer(e->message.bytes);
        }
    }

    int printAnswer(const Bytes& bytes) {
        // The JSON answer carries the decoded fields. The text form also gets the typed number
        // forms, or null when no message was built on the command line.
        if (out_.json()) {
            JsonLine fields;
            addDescribeFields(fields, bytes);
            out_.event("answer", "", fields);
        } else {
            out_.text(describeText(bytes, o_.forms ? &*o_.forms : nullptr));
        }
        return kExitOk;
    }

    // How long a failed send waits to learn whether the link is lost.
    static constexpr std::chrono::milliseconds kLossReport{500};

    const SendOptions& o_;
    DeviceSession& session_;
    const Printer& out_;
    std::string unused_;
};

}  // namespace

// Parses, starts the capture, opens the device, sends the items in order and closes. Each stage
// returns its exit code at once on failure, so nothing is opened when the arguments or the capture
// file are refused.
int runSend(const Args& args) {
    SendOptions o;
    bool help = false;
    const int parsed = parse(args, o, help);
    if (help) return printHelp(kSendHelp);
    if (parsed != kExitOk) return parsed;
    const Printer out(o.json, o.quiet, o.forms.value_or(HeaderForms{}));
    // Must be declared before the session: locals are destroyed in reverse order, so the capture
    // stops only after the session is gone, on the early returns too. It is also started before
    // the device opens, so that the opening is recorded.
    CaptureFile capture;
    if (const int started = capture.start(o.captureFile, out); started != kExitOk) return started;
    DeviceSession session;
    if (const int opened = openForCommand(session, o.address, out, o.idleMs); opened != kExitOk) return opened;
    int status = kExitOk;
    Sender sender(o, session, out);
    for (const Item& item : o.items) {
        status = sender.sendAndWait(item);
        // The first item that fails ends the run and its code becomes the exit code; the items
        // after it are not sent.
        if (status != kExitOk) break;
    }
    // Closing comes before the last printing, so that events caused by the close are printed as
    // well. This also happens after a failed item, whose status is kept.
    session.close();
    printPending(session, out);
    return status;
}

}  // namespace tavimctl

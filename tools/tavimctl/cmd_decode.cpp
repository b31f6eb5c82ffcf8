// tavimctl decode HEX: a TAVIM message or other TLV bytes as a tree.

#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "message_view.h"
#include "printer.h"
#include "tlv_tree.h"

namespace tavimctl {

const char* const kDecodeHelp = R"(usage: tavimctl decode HEX... [--json]

Shows hex bytes as a TAVIM message (type, headers, payload) when they begin
with C0, and in every case as a tree of TLV elements. Blanks, ':' and '-'
between byte pairs are allowed; several arguments are read as one text.
Header numbers of 10 and above show their hex form too: C2 16 (0x10).

Bytes that end inside an element are shown as far as they go; decode then
says where they were cut and exits with 3. A tag longer than 8 bytes or a
length of more than 4 bytes (after its 0x8k byte) is a form decode does not
read: the bytes are shown up to that element, which is marked "not read",
and decode names it and its offset and exits with 3.

  --json   one line: {"kind":"message"|"tlv", messageType, headerC1, headerC2,
           headerC3, dataTag, payload, bytes, elements:[{tag,length,value|children,
           truncated (cut short), unsupported (a form not read; no length)}],
           complete, problem (when not complete)}; a header element the
           message lacks has no field
)";

// Reads all arguments before decoding, so --json counts wherever it stands, while --help ends the
// command at once. The bytes are printed first and judged afterwards, so a cut or unsupported
// element still leaves the readable part on the output before the failure is reported.
int runDecode(const Args& args) {
    bool json = false;
    std::string hex;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return printHelp(kDecodeHelp);
        if (a == "--json") json = true;
        else if (a.size() > 1 && a[0] == '-' && a[1] == '-') return usageError("decode", "unknown option " + a);
        else hex += (hex.empty() ? "" : " ") + a;
    }
    const Printer out(json);
    std::string error;
    const std::optional<Bytes> bytes = parseHex(hex, error);
    if (!bytes) return out.fail(kExitMalformedHex, "malformed hex: " + error);
    // Text that parses but holds no byte pairs, or no arguments at all, ends here, so the code
    // below has at least one byte.
    if (bytes->empty()) return out.fail(kExitMalformedHex, "malformed hex: no bytes given");
    if (json) {
        JsonLine line;
        addDescribeFields(line, *bytes);
        out.jsonLine(line);
    } else {
        out.text(describeText(*bytes));
    }
    // This parse decides the exit code. The cut case is tested before the unsupported one, and the
    // message check only changes the wording.
    const TlvTree tree = parseTlv(*bytes);
    const bool message = looksLikeMessage(*bytes);
    if (tree.cut)
        return out.fail(kExitMalformedHex,
                        std::string(message ? "the message ends" : "the bytes end") + " too soon: " + tree.problem);
    if (tree.unsupported)
        return out.fail(kExitMalformedHex, std::string(message ? "the message uses" : "the bytes use") +
                                               " a form decode does not read: " + tree.problem);
    return kExitOk;
}

}  // namespace tavimctl

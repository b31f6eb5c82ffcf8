// tavimctl list usb|serial: the attached devices of one kind.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <tavim/devices.h>

#include "commands.h"
#include "device_kind_args.h"
#include "exit_codes.h"
#include "printer.h"

namespace tavimctl {

const char* const kListHelp = R"(usage: tavimctl list usb|serial [--json]

Lists the attached USB HID devices or serial ports as a table of address,
serial number and product ID. The address is what send and watch open.

  --json   one line per device {"event":"device",...}, then {"event":"list","count":N}
)";

namespace {

// Owns copies of the text, so the rows stay valid after the library's list is freed.
struct Entry {
    std::string address, serialNumber, productId;
};

// Building a std::string from a null pointer is undefined, so a missing field becomes an empty
// column.
std::string text(const char* p) { return p != nullptr ? p : ""; }

// The one place that asks the library for the list, through tavim_list. The
// columns are those the tool has always shown: USB devices with their HID
// serial number and product ID, serial ports with their path in both.
std::vector<Entry> attachedDevices(int type) {
    std::vector<Entry> found;
    tavim_device_info* list = nullptr;
    int count = 0;
    if (tavim_list(type, &list, &count) != TAVIM_OK) return found;
    for (int i = 0; i < count; ++i) {
        const tavim_device_info& d = list[i];
        if (type == TAVIM_CONNECTION_USB) {
            char productId[8];
            // At least four upper-case hex digits, padded with zeros: 26 gives 001A.
            std::snprintf(productId, sizeof productId, "%04X", static_cast<unsigned>(d.product_id));
            found.push_back({text(d.address), text(d.serial_number), productId});
        } else {
            found.push_back({text(d.address), text(d.path), text(d.path)});
        }
    }
    // Freed only after the loop, since each d refers into this list.
    tavim_free_list(list);
    return found;
}

}  // namespace

int runList(const Args& args) {
    DeviceKindArgs chosen;
    // A returned code means the command is already over and is passed on as it is; otherwise
    // chosen holds the kind, its library type and the JSON choice.
    if (const std::optional<int> code = readDeviceKindArgs("list", kListHelp, args, chosen)) return *code;
    const bool json = chosen.json;
    const std::string& kind = chosen.kind;
    const int type = chosen.type;

    const std::vector<Entry> entries = attachedDevices(type);
    const Printer out(json);
    if (json) {
        for (const Entry& e : entries) {
            JsonLine line;
            line.add("event", "device").add("type", kind).add("address", e.address).add("serialNumber", e.serialNumber)
                .add("productId", e.productId);
            out.jsonLine(line);
        }
        // Written after the device lines and also when there are none, so a reader of the JSON
        // gets a closing line with count 0 instead of silence.
        JsonLine summary;
        summary.add("event", "list").add("type", kind).add("count", static_cast<int64_t>(entries.size()));
        out.jsonLine(summary);
        return kExitOk;
    }
    if (entries.empty()) {
        out.text("no " + kind + " devices found\n");
        return kExitOk;
    }
    // The headings set the least width and the loop widens it to the longest cell. The last column
    // needs no width because nothing follows it.
    std::size_t width = std::string("ADDRESS").size();
    std::size_t serialWidth = std::string("SERIAL NUMBER").size();
    for (const Entry& e : entries) {
        width = std::max(width, e.address.size());
        serialWidth = std::max(serialWidth, e.serialNumber.size());
    }
    // Pads each cell to its column and adds two blanks. The subtraction cannot wrap below zero
    // because the widths cover the headings and every entry: with a longest address of 20, the 7
    // letters of ADDRESS get 15 blanks. A new row must be counted in the widths above first.
    const auto row = [&](const std::string& a, const std::string& s, const std::string& p) {
        return a + std::string(width - a.size() + 2, ' ') + s + std::string(serialWidth - s.size() + 2, ' ') + p + "\n";
    };
    std::string table = row("ADDRESS", "SERIAL NUMBER", "PRODUCT ID");
    for (const Entry& e : entries) table += row(e.address, e.serialNumber, e.productId);
    out.text(table);
    return kExitOk;
}

}  // namespace tavimctl

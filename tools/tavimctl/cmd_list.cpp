// tavimctl list usb|serial: the attached devices of one kind.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <tavim/TAVIM.h>

#include "commands.h"
#include "exit_codes.h"
#include "printer.h"

namespace tavimctl {

const char* const kListHelp = R"(usage: tavimctl list usb|serial [--json]

Lists the attached USB HID devices or serial ports as a table of address,
serial number and product ID. The address is what send and watch open.

  --json   one line per device {"event":"device",...}, then {"event":"list","count":N}
)";

namespace {

struct Entry {
    std::string address, serialNumber, productId;
};

// Filled by the device-list callback, which runs inside requestDeviceList
// on this thread.
std::vector<Entry> gEntries;

std::string text(const char* p) { return p != nullptr ? p : ""; }

void onList(void*, int, int count, DeviceListEntry* entries) {
    for (int i = 0; i < count && entries != nullptr; ++i)
        gEntries.push_back({text(entries[i].address), text(entries[i].serialNumber), text(entries[i].productId)});
}

// The one place that asks the library for the list. It still uses the flat
// interface (requestDeviceList); tavim_list of <tavim/devices.h> replaces it
// here, and everything below prints Entry values whatever filled them.
std::vector<Entry> attachedDevices(int type) {
    gEntries.clear();
    OnDeviceList(onList);
    requestDeviceList(type);
    OnDeviceList(nullptr);
    std::vector<Entry> found;
    found.swap(gEntries);
    return found;
}

}  // namespace

int runList(const Args& args) {
    bool json = false;
    std::string kind;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return printHelp(kListHelp);
        if (a == "--json") json = true;
        else if (!a.empty() && a[0] == '-') return usageError("list", "unknown option " + a);
        else if (kind.empty()) kind = a;
        else return usageError("list", "one kind only: usb or serial");
    }
    int type = 0;
    if (kind == "usb") type = TAVIM_CONNECTION_USB;
    else if (kind == "serial") type = TAVIM_CONNECTION_SERIAL;
    else return usageError("list", kind.empty() ? "say which devices: usb or serial" : "unknown kind " + kind);

    const std::vector<Entry> entries = attachedDevices(type);
    const Printer out(json);
    if (json) {
        for (const Entry& e : entries) {
            JsonLine line;
            line.add("event", "device").add("type", kind).add("address", e.address).add("serialNumber", e.serialNumber)
                .add("productId", e.productId);
            out.jsonLine(line);
        }
        JsonLine summary;
        summary.add("event", "list").add("type", kind).add("count", static_cast<int64_t>(entries.size()));
        out.jsonLine(summary);
        return kExitOk;
    }
    if (entries.empty()) {
        out.text("no " + kind + " devices found\n");
        return kExitOk;
    }
    std::size_t width = std::string("ADDRESS").size();
    std::size_t serialWidth = std::string("SERIAL NUMBER").size();
    for (const Entry& e : entries) {
        width = std::max(width, e.address.size());
        serialWidth = std::max(serialWidth, e.serialNumber.size());
    }
    const auto row = [&](const std::string& a, const std::string& s, const std::string& p) {
        return a + std::string(width - a.size() + 2, ' ') + s + std::string(serialWidth - s.size() + 2, ' ') + p + "\n";
    };
    std::string table = row("ADDRESS", "SERIAL NUMBER", "PRODUCT ID");
    for (const Entry& e : entries) table += row(e.address, e.serialNumber, e.productId);
    out.text(table);
    return kExitOk;
}

}  // namespace tavimctl

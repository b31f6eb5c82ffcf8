// tavim-hid-device: the device side of the kernel tests as a program, for
// test drivers that cannot link it (a Windows program under Wine in the
// guest, a shell script). It reads one command per line on standard input
// and answers each with one line on standard output:
//
//   uhid NAME SERIAL [VENDOR PRODUCT]      ok NAME /dev/hidrawN
//   gadget NAME SERIAL UDC [VENDOR PRODUCT] ok NAME /dev/hidrawN
//   input NAME HEX                          ok     (one input report, report number first)
//   answer-sets NAME ERRNO                  ok     (0: feature sets are taken)
//   hold-sets NAME 0|1                      ok     (1: feature sets get no answer)
//   answer-gets NAME HEX [ERRNO]            ok
//   sets NAME                               sets NAME COUNT HEX...   (every feature set so far)
//   outputs NAME                            outputs NAME COUNT HEX...
//   read-output NAME MILLISECONDS           output NAME HEX | none   (gadget)
//   pull NAME | plug NAME                   ok NAME [/dev/hidrawN]
//   remove NAME                             ok
//   quit                                    (ends; so does the end of input)
//
// A failure answers "error TEXT". VENDOR and PRODUCT are hex (default
// F2A7 004D); devices carry the terminal layout of the library's devices.
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "uhid_device.h"
#include "usb_gadget.h"
#include "support/hex_bytes.h"

namespace {

using tavim::kernel::Bytes;

using tavim::test::bytesOf;
using tavim::test::hexOf;

uint16_t hexNumber(const std::string& text, uint16_t fallback) {
    if (text.empty()) return fallback;
    return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
}

std::string listed(const char* what, const std::string& name, const std::vector<Bytes>& reports) {
    std::string line = std::string(what) + " " + name + " " + std::to_string(reports.size());
    for (const Bytes& r : reports) line.append(" ").append(hexOf(r));
    return line;
}

struct Devices {
    std::map<std::string, std::unique_ptr<tavim::kernel::UhidDevice>> uhid;
    std::map<std::string, std::unique_ptr<tavim::kernel::UsbGadget>> gadgets;

    std::string run(const std::string& line) {
        std::istringstream in(line);
        std::string command, name, a, b, c, d;
        in >> command >> name >> a >> b >> c >> d;
        auto* u = uhid.count(name) ? uhid[name].get() : nullptr;
        auto* g = gadgets.count(name) ? gadgets[name].get() : nullptr;
        if (command == "uhid") {
            auto device = std::make_unique<tavim::kernel::UhidDevice>(tavim::kernel::UhidProfile{
                .vendor = hexNumber(b, 0xF2A7), .product = hexNumber(c, 0x004D), .uniq = a});
            if (!device->ok()) return "error " + device->error();
            const std::string node = device->node();
            uhid[name] = std::move(device);
            return "ok " + name + " " + node;
        }
        if (command == "gadget") {
            auto gadget = std::make_unique<tavim::kernel::UsbGadget>(
                "tavim-" + name, tavim::kernel::GadgetProfile{.vendor = hexNumber(c, 0xF2A7),
                                                           .product = hexNumber(d, 0x004D),
                                                           .serial = a,
                                                           .udc = b.empty() ? "dummy_udc.0" : b});
            if (!gadget->ok()) return "error " + gadget->error();
            const std::string node = gadget->node();
            gadgets[name] = std::move(gadget);
            return "ok " + name + " " + node;
        }
        if (u == nullptr && g == nullptr) return "error no device " + name;
        Bytes bytes;
        if (command == "input") {
            if (!bytesOf(a, bytes)) return "error bad hex";
            return (u ? u->sendInput(bytes) : g->sendInput(bytes)) ? "ok" : "error input not taken";
        }
        if (command == "pull") {
            if (u) u->destroy();
            else if (!g->unplug()) return "error cannot unplug";
            return "ok " + name;
        }
        if (command == "plug") {
            if (!g) return "error only a gadget plugs back in (make a new uhid device)";
            return g->plug() ? "ok " + name + " " + g->node() : "error " + g->error();
        }
        if (command == "remove") {
            uhid.erase(name);
            gadgets.erase(name);
            return "ok";
        }
        if (command == "read-output") {
            if (!g) return "error read-output is for gadgets (uhid: outputs)";
            auto report = g->readOutput(std::chrono::milliseconds(a.empty() ? 1000 : std::stoi(a)));
            return report ? "output " + name + " " + hexOf(*report) : "none";
        }
        if (!u) return "error " + command + " is for uhid devices";
        if (command == "answer-sets") {
            u->answerFeatureSets(a.empty() ? 0 : std::stoi(a));
            return "ok";
        }
        if (command == "hold-sets") {
            u->holdFeatureSets(a == "1");
            return "ok";
        }
        if (command == "answer-gets") {
            if (!bytesOf(a, bytes)) return "error bad hex";
            u->answerFeatureGets(bytes, b.empty() ? 0 : std::stoi(b));
            return "ok";
        }
        if (command == "sets") return listed("sets", name, u->featureSets());
        if (command == "outputs") return listed("outputs", name, u->outputs());
        return "error unknown command " + command;
    }
};

}  // namespace

int main() {
    Devices devices;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::string answer;
        try {
            answer = devices.run(line);
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        std::cout << answer << std::endl;
    }
    return 0;
}

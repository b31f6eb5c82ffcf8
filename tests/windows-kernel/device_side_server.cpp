// The device side of the Windows USB tests in the guest kernel: a Linux
// program beside Wine that makes the uhid devices and USB gadgets named on
// its command line, then acts on them when the Windows test program asks,
// over line-based TCP connections on 127.0.0.1.
//
//   kernel_windows_device_side PORT_FILE DEVICE...
//     DEVICE: uhid:ID:VENDOR:PRODUCT:SERIAL or gadget:ID:VENDOR:PRODUCT:SERIAL:UDC (hex IDs)
//
// The devices are all made before Wine starts: Wine 8's HID bus, run without
// a udev daemon, enumerates the hidraw nodes at its start but does not
// reliably bring a node made later into the HID class. Once they are there
// the program listens on a free port of 127.0.0.1 and writes its number to
// PORT_FILE. Each request is one line of words, each answer one line,
// "ok ..." or "error ...":
//   node ID                                ok /dev/hidrawN
//   input ID HEX                           one input report, report number first
//   mark ID                                later "sets" count from here
//   sets ID N MS                           ok HEX,HEX,...: the feature reports set
//                                          since the mark, once there are N (within MS)
//   refuse ID ERRNO                        later feature sets are answered with ERRNO (0 takes them)
//   pull ID                                destroys the uhid device, unplugs the gadget
// Every wait has the time limit of its request; the program itself ends
// after 15 minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex_bytes.h"
#include "uhid_device.h"
#include "usb_gadget.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;

struct Device {
    std::unique_ptr<UhidDevice> uhid;
    std::unique_ptr<UsbGadget> gadget;
    std::string node;
    std::size_t mark = 0;  // feature sets before it are not counted
};

using tavim::test::bytesOf;
using tavim::test::hexOf;

uint16_t hex16(const std::string& text) { return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16)); }

class Devices {
public:
    // "uhid:ID:VENDOR:PRODUCT:SERIAL" or "gadget:ID:VENDOR:PRODUCT:SERIAL:UDC".
    std::string make(const std::string& description) {
        std::vector<std::string> f;
        std::istringstream in(description);
        for (std::string part; std::getline(in, part, ':');) f.push_back(part);
        if (f.size() < 5 || devices_.count(f[1]) != 0) return "bad device " + description;
        Device device;
        std::string node, problem;
        if (f[0] == "uhid") {
            device.uhid = std::make_unique<UhidDevice>(
                UhidProfile{.vendor = hex16(f[2]), .product = hex16(f[3]), .uniq = f[4]});
            node = device.uhid->node();
            problem = device.uhid->error();
        } else if (f[0] == "gadget" && f.size() == 6) {
            device.gadget = std::make_unique<UsbGadget>(
                "tavim-w-" + f[1], GadgetProfile{.vendor = hex16(f[2]),
                                              .product = hex16(f[3]),
                                              .bcdDevice = 0x0213,
                                              .serial = f[4],
                                              .manufacturer = "Kernel Test Maker",
                                              .product_name = "Counter Terminal",
                                              .udc = f[5]});
            if (device.gadget->ok()) node = device.gadget->node();
            problem = device.gadget->error();
        } else {
            return "bad device " + description;
        }
        if (node.empty()) return description + ": " + problem;
        device.node = node;
        devices_.emplace(f[1], std::move(device));
        return "";
    }

    std::string answer(const std::string& line) {
        std::istringstream in(line);
        std::string verb, id;
        in >> verb >> id;
        const auto found = devices_.find(id);
        if (found == devices_.end()) return "error no device " + id;
        Device& device = found->second;
        if (verb == "node") return "ok " + device.node;
        if (verb == "input") {
            std::string text;
            Bytes report;
            in >> text;
            if (!bytesOf(text, report)) return "error bad report";
            const bool sent = device.uhid ? device.uhid->sendInput(report) : device.gadget->sendInput(report);
            return sent ? "ok" : "error input not taken";
        }
        if (verb == "pull") {
            if (device.uhid) device.uhid->destroy();
            if (device.gadget && !device.gadget->unplug()) return "error unplug failed";
            return "ok";
        }
        if (!device.uhid) return "error " + verb + " needs a uhid device";
        long n = 0, ms = 0;
        if (verb == "mark") {
            device.mark = device.uhid->featureSets().size();
            return "ok";
        }
        if (verb == "refuse") {
            in >> n;
            device.uhid->answerFeatureSets(static_cast<int>(n));
            return "ok";
        }
        in >> n >> ms;
        if (verb == "sets") {
            const bool enough =
                device.uhid->waitForFeatureSets(device.mark + static_cast<std::size_t>(n), std::chrono::milliseconds(ms));
            const std::vector<Bytes> sets = device.uhid->featureSets();
            std::string text = enough ? "ok " : "error only ";
            for (std::size_t i = device.mark; i < sets.size(); ++i) text += hexOf(sets[i]) + ",";
            return text;
        }
        return "error unknown request " + verb;
    }

private:
    std::map<std::string, Device> devices_;
};

void serve(int connection, Devices& devices) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply = devices.answer(line) + "\n";
            if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
                return;
        }
    }
}

int run(const char* portFile, int count, char** descriptions) {
    Devices devices;
    for (int i = 0; i < count; ++i) {
        const std::string problem = devices.make(descriptions[i]);
        if (!problem.empty()) {
            std::fprintf(stderr, "device side: %s\n", problem.c_str());
            return 1;
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("device side: listen");
        return 1;
    }
    {
        const std::string temporary = std::string(portFile) + ".part";
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (file == nullptr) return 1;
        std::fprintf(file, "%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
        std::fclose(file);
        if (std::rename(temporary.c_str(), portFile) != 0) return 1;
    }
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        serve(connection, devices);
        ::close(connection);
    }
}

}  // namespace
}  // namespace tavim::kernel

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT_FILE DEVICE...\n", argv[0]);
        return 2;
    }
    ::alarm(15 * 60);
    return tavim::kernel::run(argv[1], argc - 2, argv + 2);
}

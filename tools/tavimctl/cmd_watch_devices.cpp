// tavimctl watch-devices usb|serial: devices as they arrive and leave.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include <tavim/devices.h>

#include "commands.h"
#include "device_kind_args.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "printer.h"

namespace tavimctl {

const char* const kWatchDevicesHelp = R"(usage: tavimctl watch-devices usb|serial [--json]

Prints "watching", then the USB HID devices or serial ports attached now as
arrivals, then every device that arrives or leaves as it happens, with a
timestamp, until interrupted (Ctrl-C, SIGTERM). The address is what send and
watch open.

  --json   JSON lines: {"time":...,"event":"watching"|"arrived"|"left","type":...,
           "address":...,"path":...,"serialNumber":...,"manufacturer":...,
           "product":...,"vendorId":"F2A7","productId":"004D"}
)";

namespace {

// Owns copies of the texts in tavim_device_info, so a change can wait in the queue after the
// callback that delivered it has returned.
struct Change {
    int event = 0;
    std::string address, path, serialNumber, manufacturer, product;
    uint16_t vendorId = 0, productId = 0;
    std::chrono::system_clock::time_point at;
};

// The watch's thread hands its changes to the main thread, which prints.
struct Changes {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Change> queue;

    static int callback(const tavim_device_info* d, int event, void* user) {
        auto* self = static_cast<Changes*>(user);
        // Built before the lock is taken, so the mutex is held just for the push and the wake-up.
        // The time is taken here because printing may come later.
        Change change{event,        d->address,   d->path,      d->serial_number, d->manufacturer,
                      d->product,   d->vendor_id, d->product_id, std::chrono::system_clock::now()};
        std::lock_guard<std::mutex> lock(self->mutex);
        self->queue.push_back(std::move(change));
        self->arrived.notify_one();
        return 0;
    }
};

std::string hex4(uint16_t value) {
    // Four digits and the terminating zero fit: 77 gives "004D".
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

void print(const Printer& out, const std::string& kind, const Change& c) {
    const char* name = c.event == TAVIM_DEVICE_ARRIVED ? "arrived" : "left";
    JsonLine fields;
    fields.add("type", kind).add("address", c.address).add("path", c.path).add("serialNumber", c.serialNumber)
        .add("manufacturer", c.manufacturer).add("product", c.product).add("vendorId", hex4(c.vendorId))
        .add("productId", hex4(c.productId));
    std::string text = c.address + " " + hex4(c.vendorId) + ":" + hex4(c.productId);
    if (!c.serialNumber.empty()) text += " serial " + c.serialNumber;
    // The blank goes in when both names are there, so a device with one name gets no stray blank
    // inside the quotes.
    const std::string names = c.manufacturer + (c.manufacturer.empty() || c.product.empty() ? "" : " ") + c.product;
    if (!names.empty()) text += " \"" + names + "\"";
    out.event(name, text, fields, c.at);
}

}  // namespace

int runWatchDevices(const Args& args) {
    DeviceKindArgs chosen;
    if (const std::optional<int> code = readDeviceKindArgs("watch-devices", kWatchDevicesHelp, args, chosen)) {
        return *code;
    }
    const bool json = chosen.json;
    const std::string& kind = chosen.kind;
    const int type = chosen.type;

    const Printer out(json);
    // The watch gets a pointer to this object, so it must live until tavim_watch_stop; an early
    // return from the loop below would leave that pointer dangling.
    Changes changes;
    tavim_watch* watch = nullptr;
    if (tavim_watch_start(type, TAVIM_WATCH_ENUMERATE, Changes::callback, &changes, &watch) != TAVIM_OK) {
        return out.fail(kExitInternal, tavim_last_error());
    }
    JsonLine fields;
    fields.add("type", kind);
    // Changes may be queued already, but this thread alone prints them, so the "watching" line
    // still comes first.
    out.event("watching", kind + " devices", fields);
    std::unique_lock<std::mutex> lock(changes.mutex);
    while (!interrupted()) {
        // The blocked signals do not wake this wait, so it gives up after 100 ms to let the loop
        // look at interrupted() again. The mutex is free while waiting, which lets the callback
        // in.
        changes.arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !changes.queue.empty(); });
        while (!changes.queue.empty()) {
            const Change change = std::move(changes.queue.front());
            changes.queue.pop_front();
            // Printing runs without the mutex, so slow output does not hold up the callback. The
            // change has to be out of the queue by now, because the callback may push meanwhile.
            lock.unlock();
            print(out, kind, change);
            lock.lock();
        }
    }
    // A callback still in progress needs this mutex to finish, so it is released before the watch
    // is stopped.
    lock.unlock();
    tavim_watch_stop(watch);
    return kExitOk;
}

}  // namespace tavimctl

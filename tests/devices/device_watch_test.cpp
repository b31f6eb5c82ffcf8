// tavim_watch_start and tavim_watch_stop against sysfs trees and an event
// source the test feeds: what is reported for arrivals and removals, once per
// arrival however often the system tells, the enumeration, a callback that
// ends its watch by its result or by stopping it, stops while events come,
// many watches at once, and the once-a-second comparison without events.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_watch.h"
#include "fed_sources.h"
#include "platform/posix/hidraw.h"
#include "transport/serial/serial_listing.h"
#include "transport/usb/hid_service_choice.h"
#include "transport/usb/hidraw_fixtures.h"
#include "tty_tree.h"

namespace tavim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DeviceEvent;

constexpr auto kLimit = 5s;

// ---- what the callbacks were told ----

struct Seen {
    int event = 0;
    std::string address, path, serialNumber, manufacturer, product;
    uint16_t vendorId = 0, productId = 0;
    int type = -1;
    std::thread::id thread;
};

// A watch's callback records into this; reply says what it returns (0 when
// empty) and may stop the watch.
class Recorder {
public:
    static int callback(const tavim_device_info* d, int event, void* user) {
        auto* self = static_cast<Recorder*>(user);
        self->inside_.fetch_add(1);
        Seen seen{event, d->address, d->path, d->serial_number, d->manufacturer, d->product,
                  d->vendor_id, d->product_id, d->type, std::this_thread::get_id()};
        int result = 0;
        if (self->reply) result = self->reply(seen);
        {
            std::lock_guard lock(self->mutex_);
            self->seen_.push_back(std::move(seen));
            self->changed_.notify_all();
        }
        self->inside_.fetch_sub(1);
        return result;
    }

    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return seen_.size() >= count; });
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    // (event, address) pairs in order.
    std::vector<std::pair<int, std::string>> events() const {
        std::vector<std::pair<int, std::string>> out;
        for (const Seen& s : seen()) out.emplace_back(s.event, s.address);
        return out;
    }
    int inside() const { return inside_.load(); }

    std::function<int(const Seen&)> reply;
    tavim_watch* watch = nullptr;  // set by tavim_watch_start

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::atomic<int> inside_{0};
};

// ---- USB devices on a recorded hidraw tree ----

bool anyFileIsANode(int) { return true; }

class UsbWatch : public testing::Test {
protected:
    void SetUp() override { usb::useHidService(service.get()); }
    void TearDown() override { usb::useHidService(nullptr); }

    // A terminal of ours at hidraw<n>, with its node, so it opens and is
    // listed. Plugged again after pull(n), it is the same device.
    std::string plug(int n, const std::string& serial) {
        const std::string name = "hidraw" + std::to_string(n);
        if (known_.insert(n).second) {
            tree.add({.name = name,
                      .uevent = usbUevent("0003:0000F2A7:0000004D", "Maker Terminal", serial.c_str()),
                      .reportDescriptor = kVendorTerminal,
                      .hidDeviceName = "0003:F2A7:004D.000" + std::to_string(n),
                      .usbProduct = "Terminal",
                      .usbManufacturer = "Maker"},
                     n + 2);
        }
        std::ofstream(tree.dev() / name) << "";
        return path(n);
    }
    // Its node goes, so it no longer opens and is no longer listed.
    void pull(int n) {
        std::error_code ignored;
        fs::remove(tree.dev() / ("hidraw" + std::to_string(n)), ignored);
    }
    std::string path(int n) const { return (tree.dev() / ("hidraw" + std::to_string(n))).string(); }
    std::string address(int n) const { return "USB://" + path(n); }

    int start(Recorder& recorder, int flags = 0) {
        return tavim_watch_start(TAVIM_CONNECTION_USB, flags, Recorder::callback, &recorder, &recorder.watch);
    }

    SysfsTree tree;
    std::set<int> known_;
    std::unique_ptr<platform::HidService> service =
        platform::makeHidrawService(tree.sys().string(), tree.dev().string(), anyFileIsANode);
};

TEST_F(UsbWatch, ArrivalAndRemovalCarryWhatTheListingTells) {
    FedSources sources;
    Recorder recorder;
    ASSERT_EQ(start(recorder), TAVIM_OK);
    ASSERT_NE(recorder.watch, nullptr);
    sources.send(arrived(plug(0, "ABC123")));
    ASSERT_TRUE(recorder.waitFor(1));

    tavim_device_info* list = nullptr;
    int count = 0;
    ASSERT_EQ(tavim_list(TAVIM_CONNECTION_USB, &list, &count), TAVIM_OK);
    ASSERT_EQ(count, 1);
    const Seen expected{TAVIM_DEVICE_ARRIVED, list[0].address, list[0].path, list[0].serial_number,
                        list[0].manufacturer, list[0].product, list[0].vendor_id, list[0].product_id, TAVIM_CONNECTION_USB, {}};
    tavim_free_list(list);

    pull(0);
    sources.send(left(path(0)));
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);

    const std::vector<Seen> seen = recorder.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Seen& s = seen[i];
        EXPECT_EQ(s.event, i == 0 ? TAVIM_DEVICE_ARRIVED : TAVIM_DEVICE_LEFT);
        EXPECT_EQ(s.type, TAVIM_CONNECTION_USB);
        EXPECT_EQ(s.address, expected.address);
        EXPECT_EQ(s.address, address(0));
        EXPECT_EQ(s.path, expected.path);
        EXPECT_EQ(s.serialNumber, "ABC123");
        EXPECT_EQ(s.manufacturer, expected.manufacturer);
        EXPECT_EQ(s.product, "Terminal");
        EXPECT_EQ(s.vendorId, 0xF2A7);
        EXPECT_EQ(s.productId, 0x004D);
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
}

// The system may tell of one device several times (a rebind, a second
// interface, a replayed event): one arrival, one removal. Device 1 comes
// last as a marker: what is reported for it comes after everything before.
TEST_F(UsbWatch, ADeviceToldOfTwiceIsReportedOnce) {
    struct Case {
        const char* name;
        bool oneBatch;
    };
    for (const Case& c : {Case{"two batches", false}, Case{"one batch", true}}) {
        SCOPED_TRACE(c.name);
        FedSources sources;
        Recorder recorder;
        ASSERT_EQ(start(recorder), TAVIM_OK);
        const std::string device = plug(0, "TWICE");
        if (c.oneBatch) {
            sources.send({arrived(device), arrived(device)});
            ASSERT_TRUE(recorder.waitFor(1));
        } else {
            sources.send(arrived(device));
            ASSERT_TRUE(recorder.waitFor(1));
            sources.send(arrived(device));
        }
        pull(0);
        if (c.oneBatch) {
            sources.send({left(device), left(device)});
        } else {
            sources.send(left(device));
            ASSERT_TRUE(recorder.waitFor(2));
            sources.send(left(device));
        }
        sources.send(arrived(plug(1, "MARKER")));
        ASSERT_TRUE(recorder.waitFor(3));
        EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
        pull(1);
        EXPECT_EQ(recorder.events(), (std::vector<std::pair<int, std::string>>{
                                         {TAVIM_DEVICE_ARRIVED, address(0)},
                                         {TAVIM_DEVICE_LEFT, address(0)},
                                         {TAVIM_DEVICE_ARRIVED, address(1)},
                                     }));
    }
}

// Pulled and plugged back before the watch listed again: the removal the
// system named is reported, and the device's return is a new arrival.
TEST_F(UsbWatch, ADeviceBackBeforeTheNextListingLeftAndArrived) {
    FedSources sources;
    Recorder recorder;
    const std::string device = plug(0, "BACK");
    ASSERT_EQ(start(recorder), TAVIM_OK);
    sources.send({left(device), arrived(device)});
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
    EXPECT_EQ(recorder.events(), (std::vector<std::pair<int, std::string>>{{TAVIM_DEVICE_LEFT, address(0)},
                                                                          {TAVIM_DEVICE_ARRIVED, address(0)}}));
}

// With the flag, what is attached comes first, on the watch's thread, and a
// live event sent at once comes after it; without, only what changes.
TEST_F(UsbWatch, EnumerationReportsWhatIsAttachedFirst) {
    for (const bool enumerate : {true, false}) {
        SCOPED_TRACE(enumerate ? "enumerate" : "live only");
        FedSources sources;
        Recorder recorder;
        plug(0, "FIRST");
        plug(1, "SECOND");
        ASSERT_EQ(start(recorder, enumerate ? TAVIM_WATCH_ENUMERATE : 0), TAVIM_OK);
        sources.send(arrived(plug(2, "LIVE")));
        ASSERT_TRUE(recorder.waitFor(enumerate ? 3 : 1));
        EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
        std::vector<std::pair<int, std::string>> expected;
        if (enumerate) expected = {{TAVIM_DEVICE_ARRIVED, address(0)}, {TAVIM_DEVICE_ARRIVED, address(1)}};
        expected.emplace_back(TAVIM_DEVICE_ARRIVED, address(2));
        EXPECT_EQ(recorder.events(), expected);
        for (const Seen& s : recorder.seen()) EXPECT_NE(s.thread, std::this_thread::get_id());
        for (int n : {0, 1, 2}) pull(n);
    }
}

// A callback ends its watch by returning non-zero or by stopping it, during
// the enumeration or on a live event: no callback follows (the watch's
// thread ends), and a handle ended by its result is still stopped as usual.
TEST_F(UsbWatch, ACallbackEndsItsWatch) {
    struct Case {
        const char* name;
        bool duringEnumeration;
        bool byStopping;
    };
    const Case cases[] = {
        {"returns 1 during the enumeration", true, false},
        {"returns 1 on a live event", false, false},
        {"stops it during the enumeration", true, true},
        {"stops it on a live event", false, true},
    };
    plug(0, "ONE");
    plug(1, "TWO");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FedSources sources;
        Recorder recorder;
        recorder.reply = [&recorder, &c](const Seen&) {
            if (!c.byStopping) return 1;
            // The handle tavim_watch_start set before this first call.
            EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
            return 0;
        };
        ASSERT_EQ(start(recorder, c.duringEnumeration ? TAVIM_WATCH_ENUMERATE : 0), TAVIM_OK);
        if (!c.duringEnumeration) {
            const std::string three = plug(2, "THREE"), four = plug(3, "FOUR");
            sources.send({arrived(three), arrived(four)});
        }
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_TRUE(sources.waitForLive(0));  // the thread has ended
        sources.send(arrived(plug(4, "LATER")));
        EXPECT_EQ(recorder.count(), 1u);
        if (!c.byStopping) {
            EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
        }
        for (int n : {2, 3, 4}) pull(n);
    }
}

// Watches stopped while their events keep coming: once a stop returns, that
// watch's callbacks have run out and none follows.
TEST_F(UsbWatch, StopWhileEventsArrive) {
    FedSources sources;
    constexpr int kWatches = 4;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < kWatches; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        ASSERT_EQ(start(*recorders.back()), TAVIM_OK);
    }
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int round = 0; flooding; ++round) {
            if (round % 2 == 0) {
                sources.send(arrived(plug(0, "FLOOD")));
            } else {
                pull(0);
                sources.send(left(path(0)));
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::size_t> atStop;
    for (auto& recorder : recorders) {
        EXPECT_TRUE(recorder->waitFor(3));
        EXPECT_EQ(tavim_watch_stop(recorder->watch), TAVIM_OK);
        EXPECT_EQ(recorder->inside(), 0);
        atStop.push_back(recorder->count());
    }
    // The other watches' sources are gone: every thread has ended.
    EXPECT_TRUE(sources.waitForLive(0));
    flooding = false;
    flood.join();
    for (int i = 0; i < kWatches; ++i) EXPECT_EQ(recorders[i]->count(), atStop[i]) << i;
}

// Each watch reports each change once, on a thread of its own.
TEST_F(UsbWatch, ManyWatchesAtOnce) {
    FedSources sources;
    constexpr int kWatches = 16;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < kWatches; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        ASSERT_EQ(start(*recorders.back(), i % 2 == 0 ? TAVIM_WATCH_ENUMERATE : 0), TAVIM_OK);
    }
    sources.send(arrived(plug(0, "MANY")));
    for (auto& recorder : recorders) ASSERT_TRUE(recorder->waitFor(1));
    pull(0);
    sources.send(left(path(0)));
    std::set<std::thread::id> threads;
    for (auto& recorder : recorders) {
        ASSERT_TRUE(recorder->waitFor(2));
        EXPECT_EQ(tavim_watch_stop(recorder->watch), TAVIM_OK);
        EXPECT_EQ(recorder->events(), (std::vector<std::pair<int, std::string>>{{TAVIM_DEVICE_ARRIVED, address(0)},
                                                                               {TAVIM_DEVICE_LEFT, address(0)}}));
        for (const Seen& s : recorder->seen()) threads.insert(s.thread);
    }
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(kWatches));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A node that opens only a moment after the system told of it (on Linux
// access is granted after the node appears) is looked for again.
TEST_F(UsbWatch, ADeviceThatOpensOnlyLaterIsStillReported) {
    FedSources sources;
    Recorder recorder;
    ASSERT_EQ(start(recorder), TAVIM_OK);
    const std::string device = plug(0, "LATE");
    fs::remove(device);
    sources.send(arrived(device));
    std::ofstream(device) << "";  // no event of its own
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
    EXPECT_EQ(recorder.events(), (std::vector<std::pair<int, std::string>>{{TAVIM_DEVICE_ARRIVED, address(0)}}));
}

// Without a subscription the watch compares listings once a second.
TEST_F(UsbWatch, WithoutEventsListingsAreCompared) {
    FedSources sources(false);
    Recorder recorder;
    ASSERT_EQ(start(recorder), TAVIM_OK);
    plug(0, "POLLED");
    ASSERT_TRUE(recorder.waitFor(1));
    pull(0);
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
    EXPECT_EQ(recorder.events(), (std::vector<std::pair<int, std::string>>{{TAVIM_DEVICE_ARRIVED, address(0)},
                                                                          {TAVIM_DEVICE_LEFT, address(0)}}));
}

// ---- serial ports on a recorded tty tree ----

TEST(SerialWatch, PortsArriveAndLeave) {
    TtyTree tree;
    setSerialListingRoot(tree.classDir().string());
    FedSources sources;
    Recorder recorder;
    ASSERT_EQ(tavim_watch_start(TAVIM_CONNECTION_SERIAL, TAVIM_WATCH_ENUMERATE, Recorder::callback, &recorder,
                                &recorder.watch),
              TAVIM_OK);
    const std::string bus = "pci0000:00/0000:00:14.0/usb1/";
    tree.addUsbDevice(bus + "1-2", {"0403", "6001", "A50285BI", "FTDI", "FT232R USB UART"});
    tree.addTty("ttyUSB0", bus + "1-2/1-2:1.0/ttyUSB0");
    sources.send(arrived("/dev/ttyUSB0"));
    ASSERT_TRUE(recorder.waitFor(1));
    tree.removeTty("ttyUSB0");
    sources.send(left("/dev/ttyUSB0"));
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(tavim_watch_stop(recorder.watch), TAVIM_OK);
    setSerialListingRoot("/sys/class/tty");

    const std::vector<Seen> seen = recorder.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, TAVIM_DEVICE_ARRIVED);
    EXPECT_EQ(seen[1].event, TAVIM_DEVICE_LEFT);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.type, TAVIM_CONNECTION_SERIAL);
        EXPECT_EQ(s.address, "Serial://PORT=/dev/ttyUSB0");
        EXPECT_EQ(s.path, "/dev/ttyUSB0");
        EXPECT_EQ(s.serialNumber, "A50285BI");
        EXPECT_EQ(s.product, "FT232R USB UART");
        EXPECT_EQ(s.vendorId, 0x0403);
        EXPECT_EQ(s.productId, 0x6001);
    }
}

// ---- arguments ----

int ignore(const tavim_device_info*, int, void*) { return 0; }

TEST(WatchArguments, RefusedWithTheReason) {
    struct Case {
        const char* name;
        int type, flags;
        bool callback, watch;
        const char* says;
    };
    const Case cases[] = {
        {"no watch", TAVIM_CONNECTION_USB, 0, true, false, "NULL"},
        {"no callback", TAVIM_CONNECTION_SERIAL, 0, false, true, "NULL"},
        {"TCP/IP", TAVIM_CONNECTION_TCPIP, 0, true, true, "type 1"},
        {"unknown flag", TAVIM_CONNECTION_USB, 2, true, true, "flags 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavim_watch* watch = reinterpret_cast<tavim_watch*>(&watch);
        EXPECT_EQ(tavim_watch_start(c.type, c.flags, c.callback ? ignore : nullptr, nullptr, c.watch ? &watch : nullptr),
                  TAVIM_E_ARGUMENT);
        if (c.watch) {
            EXPECT_EQ(watch, nullptr);
        }
        EXPECT_NE(std::string(tavim_last_error()).find(c.says), std::string::npos) << tavim_last_error();
    }
    EXPECT_EQ(tavim_watch_stop(nullptr), TAVIM_E_ARGUMENT);
}

}  // namespace
}  // namespace tavim::test

// Watches under Wine: the system's device notifications where it has them
// (Wine 8 has none, so the watch compares listings), a watch that reports
// what the listing shows (Wine's own devices match nothing) and stops.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/device_events.h"

namespace {

using namespace std::chrono_literals;

// Two outcomes pass for each device class. A null source must come with a reason in why, and a
// source that subscribed must let a wait end once it is stopped. A pass therefore does not show
// that notifications were delivered.
TEST(WatchUnderWine, TheNotificationsSubscribeOrSayWhyNot) {
    for (const auto kind : {tavim::platform::DeviceClass::hid, tavim::platform::DeviceClass::serial}) {
        std::string why;
        const auto source = tavim::platform::subscribeDeviceEvents(kind, why);
        if (!source) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        // Subscribed: a stopped source waits no more.
        source->stop();
        std::vector<tavim::platform::DeviceEvent> events;
        // stop() has already run and no other thread here could call it later, so the source must
        // remember the stop for this wait to end on its account.
        source->wait(-1, events);
    }
}

// The test hands its address to the watch as the user pointer, so it must stay alive until the
// watch has stopped. The mutex guards both addresses and removals.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> addresses;
    int removals = 0;

    static int callback(const tavim_device_info* device, int event, void* user) {
        auto* self = static_cast<Arrivals*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Whatever is not an arrival counts as a removal, and the test expects none of those.
        if (event == TAVIM_DEVICE_ARRIVED) self->addresses.emplace_back(device->address);
        else ++self->removals;
        self->changed.notify_all();
        return 0;
    }
};

TEST(WatchUnderWine, AWatchReportsWhatTheListingShowsAndStops) {
    for (const int type : {TAVIM_CONNECTION_USB, TAVIM_CONNECTION_SERIAL}) {
        SCOPED_TRACE(type);
        tavim_device_info* list = nullptr;
        int count = 0;
        ASSERT_EQ(tavim_list(type, &list, &count), TAVIM_OK);
        std::set<std::string> listed;
        // The addresses are copied into strings here because the list is freed on the next line.
        for (int i = 0; i < count; ++i) listed.insert(list[i].address);
        tavim_free_list(list);
        if (type == TAVIM_CONNECTION_USB) {
            EXPECT_TRUE(listed.empty());  // Wine's HID devices are none of ours
        }

        Arrivals arrivals;
        tavim_watch* watch = nullptr;
        ASSERT_EQ(tavim_watch_start(type, TAVIM_WATCH_ENUMERATE, Arrivals::callback, &arrivals, &watch), TAVIM_OK);
        ASSERT_NE(watch, nullptr);
        {
            std::unique_lock<std::mutex> lock(arrivals.mutex);
            // With nothing listed the condition holds at once and no time is spent. With two
            // listed ports it waits for two arrivals, ten seconds at most.
            EXPECT_TRUE(arrivals.changed.wait_for(lock, 10s, [&] { return arrivals.addresses.size() >= listed.size(); }));
        }
        // The block above has released the mutex by now. The callback needs it, so a callback
        // still running can finish while the watch stops.
        EXPECT_EQ(tavim_watch_stop(watch), TAVIM_OK);
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        // Compared as sets, the order and repeats of arrivals do not count: A, B, A equals A, B.
        EXPECT_EQ(std::set<std::string>(arrivals.addresses.begin(), arrivals.addresses.end()), listed);
        EXPECT_EQ(arrivals.removals, 0);
    }
}

}  // namespace

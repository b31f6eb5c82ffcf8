// The reconnect's tries and the device notices that bring them forward: an
// arrival ends the wait at once, a removal does not, a notice that comes
// while a try runs is not missed, a stop ends a wait on notices, and each
// outage has its own subscription, given up once the link is up. The waits
// are made far too long to pass in a test, so every try after the first is
// one a notice brought.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/reconnect_notices.h"
#include "devices/reconnector.h"
#include "fed_sources.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kNever = 10min;

// Counts tries; try n (from 1) succeeds once n reaches succeedAt. during
// runs inside each try.
class Tries {
public:
    int succeedAt = 1000;
    std::function<void(int)> during;

    bool attempt() {
        int n = 0;
        {
            std::lock_guard lock(mutex_);
            n = ++count_;
            changed_.notify_all();
        }
        if (during) during(n);
        return n >= succeedAt;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

struct Started {
    Tries tries;
    std::unique_ptr<Reconnector> reconnector;

    // An outage: the link released and its loss reported.
    void start(FedSources* sources) {
        Reconnector::Notices notices;
        if (sources != nullptr) {
            notices = [] {
                std::string why;
                return subscribeWatchEvents(platform::DeviceClass::hid, why);
            };
        }
        reconnector = std::make_unique<Reconnector>(kNever, [this] { return tries.attempt(); }, notices, kNever);
        ASSERT_TRUE(reconnector->start(nullptr));
        outage();
    }
    void outage() {
        reconnector->linkReleased();
        reconnector->lossReported();
    }
};

TEST(Reconnector, NoticesThatBringATryForward) {
    struct Case {
        const char* name;
        std::vector<platform::DeviceEvent> notice;
        bool tries;
    };
    const Case cases[] = {
        {"an arrival", {arrived("/dev/hidraw4")}, true},
        {"an arrival without a path (the system lost some)", {platform::DeviceEvent{}}, true},
        {"a removal and an arrival in one batch", {left("/dev/hidraw3"), arrived("/dev/hidraw4")}, true},
        {"a removal", {left("/dev/hidraw3")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FedSources sources;
        Started s;
        s.start(&sources);
        ASSERT_TRUE(s.tries.waitFor(1));
        ASSERT_TRUE(sources.waitForAtLeast(1));
        sources.send(c.notice);
        EXPECT_EQ(s.tries.waitFor(2, c.tries ? 5000ms : 300ms), c.tries);
        s.reconnector->stop();
    }
}

// Subscribed before the first try: an arrival told while that try still
// fails is not lost to the wait after it.
TEST(Reconnector, AnArrivalDuringATryIsNotMissed) {
    FedSources sources;
    Started s;
    s.tries.during = [&](int n) {
        if (n == 1) sources.send(arrived("/dev/hidraw4"));
    };
    s.start(&sources);
    EXPECT_TRUE(s.tries.waitFor(2));
    s.reconnector->stop();
}

TEST(Reconnector, AStopEndsAWaitOnNoticesAtOnce) {
    FedSources sources;
    Started s;
    s.start(&sources);
    ASSERT_TRUE(s.tries.waitFor(1));
    ASSERT_TRUE(sources.waitForAtLeast(1));
    const auto start = Clock::now();
    s.reconnector->stop();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(sources.live(), 0) << "the subscription is given up";
    EXPECT_EQ(s.tries.count(), 1);
}

// One subscription per outage, none while the link is up.
TEST(Reconnector, EachOutageSubscribesAndTheLinkUpGivesItUp) {
    FedSources sources;
    Started s;
    s.tries.succeedAt = 2;
    s.start(&sources);
    ASSERT_TRUE(s.tries.waitFor(1));
    sources.send(arrived("/dev/hidraw4"));
    ASSERT_TRUE(s.tries.waitFor(2));
    EXPECT_TRUE(sources.waitForLive(0)) << "up again: no subscription";

    s.tries.succeedAt = 4;
    s.outage();
    ASSERT_TRUE(s.tries.waitFor(3));
    ASSERT_TRUE(sources.waitForAtLeast(1)) << "the next outage subscribes again";
    sources.send(arrived("/dev/hidraw5"));
    ASSERT_TRUE(s.tries.waitFor(4));
    EXPECT_TRUE(sources.waitForLive(0));
    EXPECT_EQ(sources.kinds().size(), 2u);
    s.reconnector->stop();
}

// Without notices (none to be had) the tries keep to the waits.
TEST(Reconnector, WithoutNoticesOnlyTheWaitsBringTries) {
    FedSources sources(false);
    Started s;
    Reconnector::Notices none = [] {
        std::string why;
        return subscribeWatchEvents(platform::DeviceClass::hid, why);
    };
    s.reconnector = std::make_unique<Reconnector>(kNever, [&s] { return s.tries.attempt(); }, none, kNever);
    ASSERT_TRUE(s.reconnector->start(nullptr));
    s.outage();
    ASSERT_TRUE(s.tries.waitFor(1));
    sources.send(arrived("/dev/hidraw4"));
    EXPECT_FALSE(s.tries.waitFor(2, 300ms));
    EXPECT_EQ(sources.kinds().size(), 1u) << "it asked";
    s.reconnector->stop();
}

// Which addresses get notices, and of which kind of device.
TEST(Reconnector, TheNoticesOfEachKindOfAddress) {
    struct Case {
        const char* address;
        std::vector<platform::DeviceClass> kinds;
    };
    using platform::DeviceClass;
    const Case cases[] = {
        {"USB://", {DeviceClass::hid}},
        {"usb://0", {DeviceClass::hid}},
        {"USB://AAA1", {DeviceClass::hid}},
        {"USB:///dev/hidraw3", {DeviceClass::hid}},
        {"Serial://PORT=/dev/serial/by-id/adapter,BAUDRATE=115200", {DeviceClass::serial}},
        {"PORT=COM3", {DeviceClass::serial}},
        {"IP://127.0.0.1:5000", {}},
        {"IP://[::1]:5000", {}},
        {"MOCK://device", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        FedSources sources;
        const Reconnector::Notices notices = reconnectNotices(c.address);
        ASSERT_EQ(static_cast<bool>(notices), !c.kinds.empty());
        if (notices) {
            EXPECT_NE(notices(), nullptr);
        }
        EXPECT_EQ(sources.kinds(), c.kinds);
    }
}

}  // namespace
}  // namespace tavim::test

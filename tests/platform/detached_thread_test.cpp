// Threads started by platform::startDetachedThread, the way the socket
// connection starts one per received message.
#include "platform/detached_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Counts work that ran and captured state that was let go. Held by the
// threads too, so one that runs late finds it still there.
struct Tally {
    std::mutex lock;
    std::condition_variable changed;
    int ran = 0;
    int released = 0;

    void count(int Tally::*field) {
        std::lock_guard<std::mutex> hold(lock);
        ++(this->*field);
        changed.notify_all();
    }
    bool waitFor(int Tally::*field, int n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 5s, [&] { return this->*field >= n; });
    }
};

// Let go of with the work: counts its own end.
struct Captured {
    explicit Captured(std::shared_ptr<Tally> t) : tally(std::move(t)) {}
    ~Captured() { tally->count(&Tally::released); }
    std::shared_ptr<Tally> tally;
};

// Two at a time, each just as the last ones end: with a detached std::thread
// under mingw's thread library on Wine, now and then one of them never ran.
TEST(DetachedThread, EveryThreadStartedRunsItsWork) {
    const auto tally = std::make_shared<Tally>();
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(tavim::platform::startDetachedThread([tally] { tally->count(&Tally::ran); }));
        }
        ASSERT_TRUE(tally->waitFor(&Tally::ran, 2 * (round + 1))) << "round " << round;
    }
}

TEST(DetachedThread, WorkThatThrowsEndsOnlyItselfAndIsLetGo) {
    const auto tally = std::make_shared<Tally>();
    auto held = std::make_shared<Captured>(tally);
    ASSERT_TRUE(tavim::platform::startDetachedThread([held, tally] {
        tally->count(&Tally::ran);
        throw std::runtime_error("work failed");
    }));
    held.reset();  // the thread holds the last reference now
    ASSERT_TRUE(tally->waitFor(&Tally::ran, 1));
    EXPECT_TRUE(tally->waitFor(&Tally::released, 1));
    // The process lives on and starts more.
    ASSERT_TRUE(tavim::platform::startDetachedThread([tally] { tally->count(&Tally::ran); }));
    EXPECT_TRUE(tally->waitFor(&Tally::ran, 2));
}

}  // namespace

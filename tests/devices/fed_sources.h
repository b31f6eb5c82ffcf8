#pragma once
// Device notices the test feeds, in place of the system's: while a
// FedSources lives, every subscription a watch or a reconnect makes gets a
// FedSource (or none, with subscribe false), and send() tells all of them.
// A source goes when its subscriber lets it go.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/device_watch.h"
#include "platform/device_events.h"

namespace tavim::test {

class FedSources;

class FedSource final : public platform::DeviceEventSource {
public:
    explicit FedSource(FedSources& owner) : owner_(owner) {}
    ~FedSource() override;

    void wait(int timeoutMs, std::vector<platform::DeviceEvent>& events) override {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return stopped_ || !queue_.empty(); };
        if (timeoutMs < 0) changed_.wait(lock, ready);
        else changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        if (stopped_) return;
        events.insert(events.end(), queue_.begin(), queue_.end());
        queue_.clear();
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    // All of batch comes out of one wait.
    void push(const std::vector<platform::DeviceEvent>& batch) {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), batch.begin(), batch.end());
        changed_.notify_all();
    }

private:
    FedSources& owner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<platform::DeviceEvent> queue_;
    bool stopped_ = false;
};

class FedSources {
public:
    static constexpr std::chrono::seconds kLimit{5};

    explicit FedSources(bool subscribe = true) {
        setDeviceEventSourceFactory(
            [this, subscribe](platform::DeviceClass kind,
                              std::string& why) -> std::unique_ptr<platform::DeviceEventSource> {
                std::lock_guard lock(mutex_);
                kinds_.push_back(kind);
                changed_.notify_all();
                if (!subscribe) {
                    why = "the test gives no events";
                    return nullptr;
                }
                auto source = std::make_unique<FedSource>(*this);
                live_.insert(source.get());
                return source;
            });
    }
    ~FedSources() {
        setDeviceEventSourceFactory({});
        // Every subscriber of a test has let go before its sources go.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kLimit, [&] { return live_.empty(); });
    }
    FedSources(const FedSources&) = delete;
    FedSources& operator=(const FedSources&) = delete;

    void send(const std::vector<platform::DeviceEvent>& batch) {
        std::lock_guard lock(mutex_);
        for (FedSource* source : live_) source->push(batch);
    }
    void send(const platform::DeviceEvent& event) { send(std::vector<platform::DeviceEvent>{event}); }

    int live() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(live_.size());
    }
    // True once no more than count sources live: the other subscribers have let go.
    bool waitForLive(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return static_cast<int>(live_.size()) <= count; });
    }
    // True once at least count sources live.
    bool waitForAtLeast(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return static_cast<int>(live_.size()) >= count; });
    }
    // The kinds of device asked for, one per subscription, in order.
    std::vector<platform::DeviceClass> kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

    void gone(FedSource* source) {
        std::lock_guard lock(mutex_);
        live_.erase(source);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<FedSource*> live_;
    std::vector<platform::DeviceClass> kinds_;
};

inline FedSource::~FedSource() { owner_.gone(this); }

inline platform::DeviceEvent arrived(const std::string& path) { return platform::DeviceEvent{false, path}; }
inline platform::DeviceEvent left(const std::string& path) { return platform::DeviceEvent{true, path}; }

}  // namespace tavim::test

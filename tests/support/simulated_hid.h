#pragma once
// A simulated HID device behind the USB transport's HID service, for tests:
// it is listed and opened like a real one (or refuses every open, as one the
// user has no permission for), records the feature reports it is sent, sends
// the input reports a test gives it, and can be unplugged.
//
//   SimulatedHidService hid;               // in place of the platform's while it lives
//   auto device = hid.add({.path = "/dev/hidraw0", .serialNumber = "ABC123"});
//   device->sendInput({0x02, 0xAA});        // the reader gets 02 AA 00 ... (padded)
//   device->waitForFeatureReports(1);
//   device->unplug();

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "transport/usb/hid_service_choice.h"

namespace tavim::test {

struct SimulatedHidProfile {
    std::string path = "/dev/hidraw0";
    uint16_t vendorId = 0xF2A7;
    uint16_t productId = 0x004D;
    uint16_t version = 0x0100;
    std::optional<std::string> serialNumber{};
    std::optional<std::string> product{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> string4{};
    std::optional<std::string> string6{};
    // Absent: the report layout cannot be read.
    std::optional<platform::HidReportLengths> lengths = platform::HidReportLengths{65, 65};
    bool attributesReadable = true;
    // False: every open fails for lack of permission, so it is not listed either.
    bool openable = true;
    bool acceptsFeatureReports = true;
    // false: a feature report gets no answer, and its send waits (as a real
    // device that never answers holds the system's call) until the handle is
    // closed or the device unplugged, then fails.
    bool answersFeatureReports = true;
};

class SimulatedHidDevice {
public:
    explicit SimulatedHidDevice(SimulatedHidProfile profile) : profile_(std::move(profile)) {}

    const SimulatedHidProfile& profile() const { return profile_; }

    // Queues one input report (byte 0 the report ID) for the reader.
    void sendInput(std::vector<uint8_t> report) {
        std::lock_guard lock(mutex_);
        inputs_.push_back(std::move(report));
        changed_.notify_all();
    }

    // Queues the reports at once: a reader that wakes finds them all waiting.
    void sendInputs(std::vector<std::vector<uint8_t>> reports) {
        std::lock_guard lock(mutex_);
        for (auto& report : reports) inputs_.push_back(std::move(report));
        changed_.notify_all();
    }

    // The device goes (as unplug()) once the reader has taken every report
    // queued now: a removal right behind a burst.
    void unplugWhenTaken() {
        std::lock_guard lock(mutex_);
        if (inputs_.empty()) unplugged_ = true;
        else unplugAfter_ = inputs_.size();
        changed_.notify_all();
    }

    // Every read fails from now on, and the device is no longer listed or openable.
    void unplug() {
        std::lock_guard lock(mutex_);
        unplugged_ = true;
        changed_.notify_all();
    }

    bool unplugged() const {
        std::lock_guard lock(mutex_);
        return unplugged_;
    }

    std::vector<std::vector<uint8_t>> featureReports() const {
        std::lock_guard lock(mutex_);
        return featureReports_;
    }

    bool waitForFeatureReports(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return featureReports_.size() >= count; });
    }

    // True once the reader has taken every queued input report and is waiting for more.
    bool waitUntilInputTaken(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return inputs_.empty() && readersWaiting_ > 0; });
    }

    // Forgets the reports nobody has read.
    void clearInputs() {
        std::lock_guard lock(mutex_);
        inputs_.clear();
        changed_.notify_all();
    }

    // Waits until the reader has taken all but count of the queued reports.
    bool waitUntilQueued(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return inputs_.size() == count; });
    }

    // Waits until a send waits for an answer (answersFeatureReports false).
    bool waitForWaitingSend(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sendsWaiting_ > 0; });
    }

    int openHandles() const {
        std::lock_guard lock(mutex_);
        return openHandles_;
    }

    bool waitForNoOpenHandles(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return openHandles_ == 0; });
    }

private:
    friend class SimulatedHidHandle;
    friend class SimulatedHidService;

    SimulatedHidProfile profile_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> inputs_;
    std::vector<std::vector<uint8_t>> featureReports_;
    bool unplugged_ = false;
    int openHandles_ = 0;
    int readersWaiting_ = 0;
    int sendsWaiting_ = 0;
    std::size_t unplugAfter_ = 0;  // reports still to be taken before the device goes; 0: none set
};

class SimulatedHidHandle final : public platform::HidDevice {
public:
    explicit SimulatedHidHandle(std::shared_ptr<SimulatedHidDevice> device) : device_(std::move(device)) {
        std::lock_guard lock(device_->mutex_);
        ++device_->openHandles_;
        device_->changed_.notify_all();
    }
    ~SimulatedHidHandle() override {
        std::lock_guard lock(device_->mutex_);
        --device_->openHandles_;
        device_->changed_.notify_all();
    }

    std::optional<platform::HidReportLengths> reportLengths() override { return device_->profile_.lengths; }

    std::optional<platform::HidAttributes> attributes() override {
        std::lock_guard lock(device_->mutex_);
        if (!usable() || !device_->profile_.attributesReadable) return std::nullopt;
        const SimulatedHidProfile& s = device_->profile_;
        return platform::HidAttributes{s.vendorId, s.productId, s.version};
    }

    std::optional<std::string> string(platform::HidString which) override {
        std::lock_guard lock(device_->mutex_);
        if (!usable()) return std::nullopt;
        switch (which) {
        case platform::HidString::serialNumber: return device_->profile_.serialNumber;
        case platform::HidString::product: return device_->profile_.product;
        case platform::HidString::manufacturer: return device_->profile_.manufacturer;
        }
        return std::nullopt;
    }

    std::optional<std::string> indexedString(int index) override {
        std::lock_guard lock(device_->mutex_);
        if (!usable()) return std::nullopt;
        if (index == 4) return device_->profile_.string4;
        if (index == 6) return device_->profile_.string6;
        return std::nullopt;
    }

    bool sendFeatureReport(const uint8_t* report, std::size_t length) override {
        std::unique_lock lock(device_->mutex_);
        if (!usable() || !device_->profile_.acceptsFeatureReports) return false;
        if (!device_->profile_.answersFeatureReports) {
            ++device_->sendsWaiting_;
            device_->changed_.notify_all();
            device_->changed_.wait(lock, [&] { return !usable(); });
            --device_->sendsWaiting_;
            return false;
        }
        device_->featureReports_.emplace_back(report, report + length);
        device_->changed_.notify_all();
        return true;
    }

    platform::HidReadResult readInputReport(uint8_t* buffer, std::size_t capacity, std::size_t& length) override {
        std::unique_lock lock(device_->mutex_);
        ++device_->readersWaiting_;
        device_->changed_.notify_all();
        device_->changed_.wait(lock, [&] { return stopped_ || !usable() || !device_->inputs_.empty(); });
        --device_->readersWaiting_;
        return takeLocked(buffer, capacity, length);
    }

    platform::HidReadResult takeWaitingReport(uint8_t* buffer, std::size_t capacity, std::size_t& length) override {
        std::lock_guard lock(device_->mutex_);
        if (!stopped_ && usable() && device_->inputs_.empty()) {
            length = 0;
            return platform::HidReadResult::empty;
        }
        return takeLocked(buffer, capacity, length);
    }

    void stop() override {
        std::lock_guard lock(device_->mutex_);
        stopped_ = true;
        device_->changed_.notify_all();
    }

    void closeHandle() override {
        std::lock_guard lock(device_->mutex_);
        closed_ = true;
        device_->changed_.notify_all();
    }

private:
    bool usable() const { return !closed_ && !device_->unplugged_; }

    platform::HidReadResult takeLocked(uint8_t* buffer, std::size_t capacity, std::size_t& length) {
        length = 0;
        if (stopped_) return platform::HidReadResult::stopped;
        if (!usable()) return platform::HidReadResult::failed;
        std::vector<uint8_t> report = std::move(device_->inputs_.front());
        device_->inputs_.pop_front();
        if (device_->unplugAfter_ > 0 && --device_->unplugAfter_ == 0) device_->unplugged_ = true;
        device_->changed_.notify_all();
        // Reports come in the platform's form: always the full input length.
        std::memset(buffer, 0, capacity);
        std::memcpy(buffer, report.data(), std::min(report.size(), capacity));
        length = capacity;
        return platform::HidReadResult::report;
    }

    std::shared_ptr<SimulatedHidDevice> device_;
    bool stopped_ = false;  // guarded by the device's mutex
    bool closed_ = false;
};

class SimulatedHidService final : public platform::HidService {
public:
    SimulatedHidService() { usb::useHidService(this); }
    ~SimulatedHidService() override { usb::useHidService(nullptr); }
    SimulatedHidService(const SimulatedHidService&) = delete;
    SimulatedHidService& operator=(const SimulatedHidService&) = delete;

    std::shared_ptr<SimulatedHidDevice> add(SimulatedHidProfile profile) {
        auto device = std::make_shared<SimulatedHidDevice>(std::move(profile));
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
        return device;
    }

    // How often the transport has asked for the listing.
    int listings() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }

    std::vector<platform::HidInterface> listInterfaces() override {
        std::lock_guard lock(mutex_);
        ++listings_;
        std::vector<platform::HidInterface> list;
        for (const auto& device : devices_) {
            if (device->unplugged()) continue;
            const SimulatedHidProfile& s = device->profile();
            list.push_back({s.path, {s.vendorId, s.productId, s.version}, s.serialNumber, s.manufacturer, s.product});
        }
        return list;
    }

    std::unique_ptr<platform::HidDevice> open(const std::string& path) override {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_) {
            if (device->profile().path == path && device->profile().openable && !device->unplugged()) {
                return std::make_unique<SimulatedHidHandle>(device);
            }
        }
        return nullptr;
    }

    // The messages the platform gives for the two ways an open fails here.
    std::optional<platform::Failure> openFailure(const std::string& path) override {
        std::lock_guard lock(mutex_);
        checkedPaths_.push_back(path);
        for (const auto& device : devices_) {
            if (device->profile().path != path || device->unplugged()) continue;
            if (!device->profile().openable) {
                return platform::Failure{platform::Fault::access, "Permission denied"};
            }
            return std::nullopt;
        }
        return platform::Failure{platform::Fault::notFound, "No such file or directory"};
    }

    // The paths the transport has asked openFailure about, in order.
    std::vector<std::string> checkedPaths() const {
        std::lock_guard lock(mutex_);
        return checkedPaths_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SimulatedHidDevice>> devices_;
    int listings_ = 0;
    std::vector<std::string> checkedPaths_;
};

}  // namespace tavim::test

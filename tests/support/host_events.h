#pragma once
// HostEvents: records what a host sees through the six callbacks of the C
// interface, for tests that drive the library as a host does.
//
//   tavim::test::HostEvents events;      // registers all six callbacks
//   setAddress("IP://127.0.0.1:40000");
//   openDevice();
//   EXPECT_TRUE(events.waitForStates({1, 3}, 2s));
//   ... the peer sends two frames ...
//   ASSERT_TRUE(events.waitForDataStrings(2, 2s));
//   EXPECT_EQ(events.dataStrings()[0], "C00102");
//
// What it records, each event with the thread it ran on (events()):
// - states: every value given to the state callback, in order;
// - data strings and data bytes, as copies;
// - records from the response and notification callbacks, owned here (freed
//   with ReleaseTAVIMMessage when the recorder goes), read with records();
// - device lists, with the texts copied and the original text pointers kept
//   (to check that they stay valid after later listings).
//
// Waits: every waitFor... takes a time limit and returns false when it runs
// out, so a test never hangs. waitForStates(expected, t) waits until as many
// states as expected were recorded and then compares them all (extra states
// recorded later do not count). waitFor(predicate, t) waits for anything,
// also outside the recorder.
//
// Hooks: onState, onDataString, onDataBytes and onRecord run a function
// inside the callback, after the event was recorded and without any lock of
// the recorder held, so a hook may call back into the library (closeDevice
// from inside the data callback or the state-0 report) or throw to test that
// the library discards it.
//
// Only one recorder may exist at a time (the callbacks are plain C function
// pointers and reach it through a static pointer). The destructor clears all
// six registrations; close the device before the recorder goes, so that no
// callback is still running. Header-only: include it from HOST tests (linked against
// libTAVIM.so) and from tests linked with the library's core alike.

#include <tavim/TAVIM.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavim::test {

class HostEvents {
public:
    enum class Kind { State, DataString, DataBytes, Response, Notification, DeviceList };

    struct Event {
        Kind kind;
        std::thread::id thread;
    };

    struct Entry {
        std::string reserved, serialNumber, address, productId;
        const char* addressPointer;  // the library's own text, to check it stays valid
    };

    struct DeviceList {
        int type;
        std::vector<Entry> entries;
    };

    struct Record {
        Kind kind;  // Response or Notification
        std::shared_ptr<TAVIMMessageRecord> record;
    };

    using Clock = std::chrono::steady_clock;

    HostEvents() {
        current().store(this);
        OnDeviceList(&deviceListThunk);
        OnDeviceConnectionStateChanged(&stateThunk);
        OnDeviceDataString(&dataStringThunk);
        OnDeviceDataBytes(&dataBytesThunk);
        OnDeviceResponseMessage(&responseThunk);
        OnDeviceNotificationMessage(&notificationThunk);
    }

    ~HostEvents() {
        OnDeviceList(nullptr);
        OnDeviceConnectionStateChanged(nullptr);
        OnDeviceDataString(nullptr);
        OnDeviceDataBytes(nullptr);
        OnDeviceResponseMessage(nullptr);
        OnDeviceNotificationMessage(nullptr);
        current().store(nullptr);
    }

    HostEvents(const HostEvents&) = delete;
    HostEvents& operator=(const HostEvents&) = delete;

    // --- what was recorded (copies, safe to read while events arrive) ---
    std::vector<int> states() const { return copyOf(states_); }
    std::vector<std::string> dataStrings() const { return copyOf(dataStrings_); }
    std::vector<std::vector<uint8_t>> dataBytes() const { return copyOf(dataBytes_); }
    std::vector<Record> records() const { return copyOf(records_); }
    std::vector<DeviceList> deviceLists() const { return copyOf(deviceLists_); }
    std::vector<Event> events() const { return copyOf(events_); }
    // The device handle of the last event (null before any).
    void* device() const { return copyOf(device_); }

    // Forgets everything recorded so far (hooks stay).
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.clear();
        dataStrings_.clear();
        dataBytes_.clear();
        records_.clear();
        deviceLists_.clear();
        events_.clear();
    }

    // --- waits, each with a time limit ---
    // The predicate runs under the recorder's lock at every event and at
    // least every 10 ms, so it may also look at things outside the recorder
    // (a module's counters, say).
    template <class Predicate>
    bool waitFor(Predicate predicate, Clock::duration timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!predicate()) {
            if (Clock::now() >= deadline) return false;
            changed_.wait_for(lock, std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(10)));
        }
        return true;
    }
    bool waitForStates(const std::vector<int>& expected, Clock::duration timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return states_.size() >= expected.size(); });
        return states_.size() >= expected.size() &&
               std::vector<int>(states_.begin(), states_.begin() + expected.size()) == expected;
    }
    bool waitForStateCount(std::size_t n, Clock::duration timeout) const {
        return waitFor([&] { return states_.size() >= n; }, timeout);
    }
    bool waitForDataStrings(std::size_t n, Clock::duration timeout) const {
        return waitFor([&] { return dataStrings_.size() >= n; }, timeout);
    }
    bool waitForDataBytes(std::size_t n, Clock::duration timeout) const {
        return waitFor([&] { return dataBytes_.size() >= n; }, timeout);
    }
    bool waitForRecords(std::size_t n, Clock::duration timeout) const {
        return waitFor([&] { return records_.size() >= n; }, timeout);
    }
    bool waitForDeviceLists(std::size_t n, Clock::duration timeout) const {
        return waitFor([&] { return deviceLists_.size() >= n; }, timeout);
    }

    // --- hooks, run inside the callback after recording (set before the events) ---
    void onState(std::function<void(int state)> hook) { setHook(stateHook_, std::move(hook)); }
    void onDataString(std::function<void(const char* hexText)> hook) { setHook(dataStringHook_, std::move(hook)); }
    void onDataBytes(std::function<void(const uint8_t* bytes, int length)> hook) {
        setHook(dataBytesHook_, std::move(hook));
    }
    void onRecord(std::function<void(const TAVIMMessageRecord& record)> hook) {
        setHook(recordHook_, std::move(hook));
    }

private:
    // Atomic: transport threads read it while the test thread sets it.
    static std::atomic<HostEvents*>& current() {
        static std::atomic<HostEvents*> instance{nullptr};
        return instance;
    }

    template <class T>
    T copyOf(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    template <class Hook>
    void setHook(Hook& slot, Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = std::move(hook);
    }

    // Records under the lock, wakes the waiters, and hands back the hook to
    // run once the lock is released.
    template <class Hook, class F>
    Hook record(Kind kind, void* device, const Hook& hook, F store) {
        std::lock_guard<std::mutex> lock(mutex_);
        device_ = device;
        events_.push_back({kind, std::this_thread::get_id()});
        store();
        changed_.notify_all();
        return hook;
    }

    static void stateThunk(void* device, int state) {
        HostEvents* self = current();
        if (self == nullptr) return;
        auto hook = self->record(Kind::State, device, self->stateHook_, [&] { self->states_.push_back(state); });
        if (hook) hook(state);
    }
    static void dataStringThunk(void* device, const char* text) {
        HostEvents* self = current();
        if (self == nullptr) return;
        auto hook = self->record(Kind::DataString, device, self->dataStringHook_,
                                 [&] { self->dataStrings_.emplace_back(text == nullptr ? "" : text); });
        if (hook) hook(text);
    }
    static void dataBytesThunk(void* device, uint8_t* bytes, int length) {
        HostEvents* self = current();
        if (self == nullptr) return;
        auto hook = self->record(Kind::DataBytes, device, self->dataBytesHook_, [&] {
            self->dataBytes_.emplace_back(bytes == nullptr || length < 1 ? std::vector<uint8_t>{}
                                                                         : std::vector<uint8_t>(bytes, bytes + length));
        });
        if (hook) hook(bytes, length);
    }
    static void messageThunk(Kind kind, void* device, TAVIMMessageRecord* message) {
        HostEvents* self = current();
        if (self == nullptr) {
            ReleaseTAVIMMessage(message);
            return;
        }
        auto hook = self->record(kind, device, self->recordHook_, [&] {
            self->records_.push_back({kind, std::shared_ptr<TAVIMMessageRecord>(message, &ReleaseTAVIMMessage)});
        });
        if (hook && message != nullptr) hook(*message);
    }
    static void responseThunk(void* device, TAVIMMessageRecord* message) {
        messageThunk(Kind::Response, device, message);
    }
    static void notificationThunk(void* device, TAVIMMessageRecord* message) {
        messageThunk(Kind::Notification, device, message);
    }
    static void deviceListThunk(void* device, int type, int count, DeviceListEntry* entries) {
        HostEvents* self = current();
        if (self == nullptr) return;
        DeviceList list{type, {}};
        for (int i = 0; i < count && entries != nullptr; ++i) {
            auto text = [](const char* p) { return std::string(p == nullptr ? "" : p); };
            list.entries.push_back({text(entries[i].reserved), text(entries[i].serialNumber),
                                    text(entries[i].address), text(entries[i].productId), entries[i].address});
        }
        self->record(Kind::DeviceList, device, std::function<void()>{},
                     [&] { self->deviceLists_.push_back(std::move(list)); });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    void* device_ = nullptr;
    std::vector<int> states_;
    std::vector<std::string> dataStrings_;
    std::vector<std::vector<uint8_t>> dataBytes_;
    std::vector<Record> records_;
    std::vector<DeviceList> deviceLists_;
    std::vector<Event> events_;
    std::function<void(int)> stateHook_;
    std::function<void(const char*)> dataStringHook_;
    std::function<void(const uint8_t*, int)> dataBytesHook_;
    std::function<void(const TAVIMMessageRecord&)> recordHook_;
};

}  // namespace tavim::test

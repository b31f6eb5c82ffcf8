/*
 * Each static callback finds its recorder through the user pointer, stores what it was given under
 * one mutex and wakes the waiting test thread; with the mutex released, it then runs the hook of
 * that event. Test threads block in the wait functions on the same condition variable, or take
 * copies of the stored values under the mutex. The recorder must be the user pointer passed along
 * with events() and must outlive the device's callbacks. Hooks are read without the mutex, so they
 * have to be set before the device can call back.
 */
#pragma once
// Records what a device of the handle interface hands its host: each data
// delivery with the thread it ran on, each message's type and headers, and
// the lost and restored reports, and the order of all three ('d', 'l',
// 'r'). Hooks run inside the callbacks (to close from inside one).
// Every wait has a time limit.

#include <tavim/devices.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavim::test {

class HandleRecorder {
public:
    using Bytes = std::vector<uint8_t>;
    struct Message {
        int type, c1, c2;
        Bytes payload;
    };

    tavim_events events() const { return {&onData, &onMessage, &onLost, &onRestored}; }

    // A hook sees its own event already recorded and may call the getters, because the mutex is
    // free by then.
    std::function<void(tavim_device*)> dataHook, messageHook, lostHook, restoredHook;

    bool waitForData(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return data_.size() >= n; }, limit);
    }
    bool waitForMessages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return messages_.size() >= n; }, limit);
    }
    bool waitForLost(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return !lost_.empty(); }, limit);
    }

    // Counts run from construction and are never reset, so the second restore is awaited with 2,
    // not 1.
    bool waitForRestored(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return restored_.size() >= n; }, limit);
    }
    bool waitForLostCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return lost_.size() >= n; }, limit);
    }
    std::vector<std::thread::id> restoredThreads() { return copy(restored_); }
    std::string order() { return copy(order_); }
    std::vector<Bytes> data() { return copy(data_); }
    std::vector<std::thread::id> threads() { return copy(threads_); }
    std::vector<Message> messages() { return copy(messages_); }
    std::vector<int> lost() { return copy(lost_); }
    // Calls that came in after `closed` was set (they must not).
    int late() {
        std::lock_guard<std::mutex> hold(lock_);
        return late_;
    }
    // Call this just before or after tavim_close; only events recorded from then on count as late.
    void closed() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    }

private:
    // The predicate runs with the mutex held, so it reads the vectors directly. Calling a public
    // getter from it would lock the same non-recursive mutex twice. An event that has already come
    // returns true at once.
    template <class Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, predicate);
    }
    template <class T>
    T copy(const T& value) {
        // The returned copy is complete before the guard unlocks.
        std::lock_guard<std::mutex> hold(lock_);
        return value;
    }
    void record(const std::function<void()>& what) {
        std::lock_guard<std::mutex> hold(lock_);
        // A late event is still stored as well as counted, so order() can show which one it was.
        if (closed_) ++late_;
        what();
        changed_.notify_all();
    }
    static HandleRecorder& self(void* user) { return *static_cast<HandleRecorder*>(user); }
    static void onData(tavim_device* device, const uint8_t* bytes, int length, void* user) {
        HandleRecorder& r = self(user);
        r.record([&] {
            r.data_.emplace_back(bytes, bytes + length);
            r.threads_.push_back(std::this_thread::get_id());
            r.order_ += 'd';
        });
        if (r.dataHook) r.dataHook(device);
    }
    static void onMessage(tavim_device* device, const TAVIMMessageRecord* m, void* user) {
        HandleRecorder& r = self(user);
        r.record([&] {
            // A message leaves order_ alone, and a null data pointer becomes an empty payload.
            r.messages_.push_back({m->messageType, m->headerC1, m->headerC2,
                                   m->data == nullptr ? Bytes() : Bytes(m->data, m->data + m->dataLength)});
        });
        if (r.messageHook) r.messageHook(device);
    }
    static void onLost(tavim_device* device, int code, void* user) {
        HandleRecorder& r = self(user);
        r.record([&] {
            r.lost_.push_back(code);
            r.order_ += 'l';
        });
        if (r.lostHook) r.lostHook(device);
    }
    static void onRestored(tavim_device* device, void* user) {
        HandleRecorder& r = self(user);
        r.record([&] {
            r.restored_.push_back(std::this_thread::get_id());
            r.order_ += 'r';
        });
        if (r.restoredHook) r.restoredHook(device);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> data_;
    std::vector<Message> messages_;
    std::vector<int> lost_;
    std::vector<std::thread::id> threads_;
    std::vector<std::thread::id> restored_;
    std::string order_;
    bool closed_ = false;
    int late_ = 0;
};

}  // namespace tavim::test

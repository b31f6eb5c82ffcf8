// A connection module for tests, built against iConnection.h alone. It accepts
// addresses that begin with MOCK_PREFIX and gives each connection a reader
// thread that delivers what the test queues: received bytes or a lost link.
// A greeting (MockSetGreeting) is delivered by the reader the moment the data
// callback is installed: setDataCallback returns only once the reader has
// called it, so the bytes arrive before the library's open returns.
#include <tavim/iConnection.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mock_control.h"

#ifndef MOCK_PREFIX
#define MOCK_PREFIX "MOCK://"
#endif

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Item {
    bool lost;
    std::vector<uint8_t> bytes;
};

// What the reader thread needs; it outlives the connection object, because the
// owner may delete the connection from inside a delivery or a lost-link report.
struct ReaderState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    bool stop = false;
    bool delivering = false;
    int calls = 0;  // data callbacks the reader has begun
};

std::mutex registryMutex;
class MockConnection;
MockConnection* current = nullptr;  // the connection the control functions drive
MockStats stats{};
std::vector<uint8_t> lastSent;
std::string lastAddress;
std::atomic<int> sendResult{0};
std::atomic<bool> loseInSend{false};
std::atomic<bool> declineAll{false};
std::vector<std::vector<uint8_t>> greeting;  // under registryMutex

class MockConnection : public iConnection {
public:
    explicit MockConnection(const char* address) : state_(std::make_shared<ReaderState>()) {
        storeAddress(address);
        reader_ = std::thread(&MockConnection::run, state_, this);
        std::lock_guard<std::mutex> lock(registryMutex);
        current = this;
    }

    ~MockConnection() override {
        stopReader();
        std::lock_guard<std::mutex> lock(registryMutex);
        ++stats.destroys;
        if (current == this) current = nullptr;
    }

    void close() override {
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            ++stats.closes;
        }
        stopReader();
    }

    int sendData(const uint8_t* data, int length, int) override {
        ++sent_;  // touches the object, so a send to a freed one is caught
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            ++stats.sends;
            lastSent.assign(data, data + std::max(length, 0));
        }
        if (loseInSend.load() && disconnectCallback != nullptr) {
            disconnectCallback(getAddress(), 1, disconnectContext);
        }
        return sendResult.load();
    }

    void setDataCallback(DataCallback callback, void* context) override {
        std::vector<std::vector<uint8_t>> hello;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            ++stats.setCallbacks;
            if (callback != nullptr && !greeted_) hello = greeting;
        }
        std::unique_lock<std::mutex> lock(state_->mutex);
        iConnection::setDataCallback(callback, context);
        if (hello.empty()) return;
        greeted_ = true;
        const int before = state_->calls;
        for (auto it = hello.rbegin(); it != hello.rend(); ++it) state_->queue.push_front({false, std::move(*it)});
        state_->wake.notify_all();
        // Until the reader has begun the first delivery, not until it ends:
        // the library holds it until its open is over.
        state_->wake.wait_for(lock, std::chrono::seconds(5), [&] { return state_->calls > before || state_->stop; });
    }

    bool push(Item item) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stop) return false;
        state_->queue.push_back(std::move(item));
        state_->wake.notify_all();
        return true;
    }

private:
    // Never waits for a reader that is busy delivering: that delivery may be
    // the very call that closes us (from the data callback or the lost-link
    // report). The reader then ends by itself once the delivery returns.
    void stopReader() {
        if (!reader_.joinable()) return;
        bool wait = true;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stop = true;
            wait = !state_->delivering && reader_.get_id() != std::this_thread::get_id();
            state_->wake.notify_all();
        }
        if (wait) {
            reader_.join();
        } else {
            reader_.detach();
        }
    }

    static void run(std::shared_ptr<ReaderState> state, MockConnection* self) {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (true) {
            state->wake.wait(lock, [&] { return state->stop || !state->queue.empty(); });
            if (state->stop) return;
            Item item = std::move(state->queue.front());
            state->queue.pop_front();
            // Read what the delivery needs while the object surely exists.
            const DataCallback data = self->dataCallback;
            void* dataContext = self->dataContext;
            const DisconnectCallback lost = self->disconnectCallback;
            void* lostContext = self->disconnectContext;
            const std::string address = self->getAddress();
            state->delivering = true;
            if (!item.lost && data != nullptr) {
                ++state->calls;
                state->wake.notify_all();
            }
            lock.unlock();
            if (item.lost) {
                if (lost != nullptr) lost(address.c_str(), 1, lostContext);
            } else if (data != nullptr) {
                data(self, item.bytes.data(), static_cast<int>(item.bytes.size()), dataContext);
            }
            lock.lock();
            state->delivering = false;
            if (item.lost) return;  // the link is gone; self may be too
        }
    }

    std::shared_ptr<ReaderState> state_;
    std::thread reader_;
    int sent_ = 0;
    bool greeted_ = false;
};

}  // namespace

MODULE_EXPORT iConnection* OpenConnection(const char* address) {
    const std::string text(address == nullptr ? "" : address);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        lastAddress = text;
    }
    if (text.rfind(MOCK_PREFIX, 0) != 0 || declineAll.load()) {
        std::lock_guard<std::mutex> lock(registryMutex);
        ++stats.declines;
        return nullptr;
    }
    auto* connection = new MockConnection(address);
    std::lock_guard<std::mutex> lock(registryMutex);
    ++stats.opens;
    return connection;
}

MODULE_EXPORT void MockReset() {
    std::lock_guard<std::mutex> lock(registryMutex);
    stats = MockStats{};
    lastSent.clear();
    lastAddress.clear();
    sendResult = 0;
    loseInSend = false;
    declineAll = false;
    greeting.clear();
}

MODULE_EXPORT void MockSetGreeting(const uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> lock(registryMutex);
    greeting.emplace_back(bytes, bytes + length);
}

MODULE_EXPORT void MockGetStats(MockStats* out) {
    std::lock_guard<std::mutex> lock(registryMutex);
    *out = stats;
}

MODULE_EXPORT bool MockPush(const uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> lock(registryMutex);
    return current != nullptr && current->push({false, std::vector<uint8_t>(bytes, bytes + length)});
}

MODULE_EXPORT bool MockLoseLink() {
    std::lock_guard<std::mutex> lock(registryMutex);
    return current != nullptr && current->push({true, {}});
}

MODULE_EXPORT void MockSetSendResult(int result) { sendResult = result; }

MODULE_EXPORT void MockSetLoseInSend(bool lose) { loseInSend = lose; }

MODULE_EXPORT void MockSetDeclineAll(bool decline) { declineAll = decline; }

MODULE_EXPORT int MockLastSent(uint8_t* out, int room) {
    std::lock_guard<std::mutex> lock(registryMutex);
    const int n = static_cast<int>(lastSent.size());
    std::memcpy(out, lastSent.data(), static_cast<std::size_t>(std::min(n, room)));
    return n;
}

MODULE_EXPORT void MockLastAddress(char* out, int room) {
    std::lock_guard<std::mutex> lock(registryMutex);
    std::snprintf(out, static_cast<std::size_t>(room), "%s", lastAddress.c_str());
}

// A connection module written in C++ and built with mingw-w64 g++ against
// <tavim/iConnection.h> alone, as a module author would. It behaves like
// vc_layout_module.c (accepts "GXXMOD://", answers on its own thread with 5A
// in front, FF 00 reports a lost link, slot-keeping operations return 100 +
// slot), so one test drives both.
#include <tavim/iConnection.h>
#include <windows.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "module_counters.h"

namespace {

std::mutex counterLock;
ModuleCounters counters{};

// Set on a worker whose report deleted its connection (it detached itself).
thread_local bool workerOrphaned = false;

template <class Change>
void update(Change change) {
    std::lock_guard<std::mutex> hold(counterLock);
    change(counters);
}

class EchoConnection final : public iConnection {
public:
    explicit EchoConnection(const char* text) {
        storeAddress(text);
        update([](ModuleCounters& c) {
            ++c.opened;
            ++c.live;
        });
    }
    ~EchoConnection() override {
        endWorker();
        update([](ModuleCounters& c) {
            ++c.deletes;
            --c.live;
        });
    }
    static void operator delete(void* memory) {
        update([](ModuleCounters& c) { ++c.frees; });
        ::operator delete(memory);
    }

    void close() override {
        update([](ModuleCounters& c) { ++c.closes; });
        endWorker();
        dataCallback = nullptr;
        disconnectCallback = nullptr;
    }
    void closeHandle() override {
        update([](ModuleCounters& c) { ++c.closeHandles; });
    }
    int reconnect() override { return 103; }
    int sendData(const uint8_t* data, int length, int) override {
        if (length < 0 || length > 64) return 255;
        endWorker();
        std::vector<uint8_t> payload(data, data + length);
        // The worker starts only once it is stored: its report may delete
        // this connection, whose destructor must then find it to join.
        std::promise<void> stored;
        std::shared_future<void> go = stored.get_future().share();
        worker = std::thread([this, payload, go] {
            go.wait();
            deliver(payload);
        });
        stored.set_value();  // nothing of this object is touched after this
        return 0;
    }
    int reserved7() override { return 107; }
    int getDeviceInfo(DeviceInfo*) override { return 109; }
    int getDeviceDetails(DeviceDetails*) override { return 110; }
    int getTransportValue() override { return 111; }

private:
    void deliver(std::vector<uint8_t> payload) {
        if (payload.size() == 2 && payload[0] == 0xFF && payload[1] == 0x00) {
            // The report may delete this connection, and the owner may then
            // unload the module while this thread still runs its code: the
            // thread holds a reference to the module until it has ended.
            HMODULE self = nullptr;
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&counters), &self);
            if (disconnectCallback != nullptr) disconnectCallback(getAddress(), 1, disconnectContext);
            // This may be gone now. An orphaned worker ends here, letting the
            // module go only as it exits (its thread object's few bytes are
            // not freed; a test module can afford that).
            if (self != nullptr && workerOrphaned) FreeLibraryAndExitThread(self, 0);
            if (self != nullptr) FreeLibrary(self);  // the owner still holds the module
            return;
        }
        payload.insert(payload.begin(), 0x5A);
        if (dataCallback != nullptr)
            dataCallback(this, payload.data(), static_cast<int>(payload.size()), dataContext);
    }

    // Joins the worker unless the caller is the worker (a report may close and
    // delete the connection from inside itself).
    void endWorker() {
        if (!worker.joinable()) return;
        if (worker.get_id() == std::this_thread::get_id()) {
            workerOrphaned = true;
            worker.detach();
        } else {
            worker.join();
        }
    }

    std::thread worker;
};

}  // namespace

extern "C" __declspec(dllexport) iConnection* OpenConnection(const char* address) {
    if (address == nullptr || std::strncmp(address, "GXXMOD://", 9) != 0) return nullptr;
    return new EchoConnection(address);
}

extern "C" __declspec(dllexport) void ModuleCounters_read(ModuleCounters* out) {
    std::lock_guard<std::mutex> hold(counterLock);
    *out = counters;
}

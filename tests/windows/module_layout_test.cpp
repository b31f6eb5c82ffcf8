// Drives connection modules through <tavim/iConnection.h> as the library does:
// one written in C with a hand-made Visual C++ object layout, one built with
// mingw g++. Every slot must land on the module's own operation, the fields
// must sit where the module reads and writes them, and slot 0 with flags 1
// must destroy and free the object.
#include <gtest/gtest.h>
#include <tavim/iConnection.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "modules/module_counters.h"

namespace {

// The addresses carry capitals on purpose of the test below: its comparison in lower case would
// show nothing if they had none.
struct ModuleCase {
    const char* file;
    const char* address;
};

void PrintTo(const ModuleCase& c, std::ostream* out) { *out << c.file; }

// What arrives through the connection's callbacks, waited for with a limit.
struct Receiver {
    // Held while the callbacks write the fields below, since a report may come from a thread other
    // than the test's.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint8_t> data;
    iConnection* source = nullptr;
    void* dataContext = nullptr;
    std::string lostAddress;
    int lostReason = 0;
    void* lostContext = nullptr;
    bool lost = false;
    bool closedInReport = false;

    // The condition runs with the lock held, so it may read the fields directly but must not lock
    // again. The result is false if the condition still fails after ten seconds.
    template <class Done>
    bool waitFor(Done done) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return done(); });
    }
};

void onData(iConnection* source, uint8_t* bytes, int length, void* context) {
    auto* receiver = static_cast<Receiver*>(context);
    std::lock_guard<std::mutex> hold(receiver->lock);
    receiver->source = source;
    receiver->dataContext = context;
    // The bytes are copied because the buffer belongs to the caller. assign() replaces what was
    // there, so only the latest message is kept.
    receiver->data.assign(bytes, bytes + length);
    receiver->changed.notify_all();
}

// The connection to close and delete from inside the lost-link report, as the
// device object does.
iConnection* connectionToDrop = nullptr;

void onLost(const char* address, int reason, void* context) {
    auto* receiver = static_cast<Receiver*>(context);
    // The address may lie inside the connection that is destroyed two lines below, so it is copied
    // while it can still be read.
    std::string copied = address;
    connectionToDrop->close();
    // The module's own code is still running beneath this call, so it must not touch the object
    // once the callback returns.
    destroyConnection(connectionToDrop);
    std::lock_guard<std::mutex> hold(receiver->lock);
    receiver->lostAddress = copied;
    receiver->lostReason = reason;
    receiver->lostContext = context;
    // Set under the same lock as the other fields and after the connection is gone. A test that
    // sees lost as true can read the rest and the module's final counts.
    receiver->lost = true;
    receiver->changed.notify_all();
}

// Each test loads the module and lets it go again. Both tests expect totals of exactly 1, so
// counts must not carry over from one to the next.
class ModuleLayout : public testing::TestWithParam<ModuleCase> {
protected:
    void SetUp() override {
        module = LoadLibraryA(GetParam().file);
        ASSERT_NE(module, nullptr) << GetParam().file;
        open = reinterpret_cast<OpenConnectionFunction>(symbol("OpenConnection"));
        readCounters = reinterpret_cast<ReadModuleCounters>(symbol("ModuleCounters_read"));
        ASSERT_NE(open, nullptr);
        ASSERT_NE(readCounters, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when the module may not have been
        // loaded.
        if (module != nullptr) FreeLibrary(module);
    }
    // GetProcAddress hands out a generic function pointer; going through void*
    // says that the real type is known.
    void* symbol(const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); }
    // Needs no null check, because SetUp stops the test when the export is not found. The module
    // must still be loaded, but no connection has to exist.
    ModuleCounters counters() {
        ModuleCounters c{};
        readCounters(&c);
        return c;
    }

    HMODULE module = nullptr;
    OpenConnectionFunction open = nullptr;
    ReadModuleCounters readCounters = nullptr;
};

TEST_P(ModuleLayout, EverySlotAndFieldLandsOnTheModule) {
    // An address of a scheme that is not the module's own is declined with null.
    EXPECT_EQ(open("IP://127.0.0.1:1"), nullptr);
    iConnection* c = open(GetParam().address);
    ASSERT_NE(c, nullptr);

    EXPECT_STREQ(c->getAddress(), GetParam().address);
    // The same text is read once through a slot and once straight from the field, so a shifted
    // field shows up even when the slot is right.
    EXPECT_STREQ(c->address, GetParam().address);
    std::string other = GetParam().address;
    for (char& ch : other) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(c->matchesAddress(other.c_str()));
    EXPECT_FALSE(c->matchesAddress("VCMOD://"));
    // Each of these operations returns a number of its own. A call that lands one slot off gives a
    // wrong number instead of passing unnoticed.
    EXPECT_EQ(c->reconnect(), 103);
    EXPECT_EQ(c->reserved7(), 107);
    EXPECT_EQ(c->getDeviceInfo(nullptr), 109);
    EXPECT_EQ(c->getDeviceDetails(nullptr), 110);
    EXPECT_EQ(c->getTransportValue(), 111);
    c->closeHandle();
    // closeHandle() returns nothing to compare, so the module's counter has to show that the call
    // arrived there.
    EXPECT_EQ(counters().closeHandles, 1);
    // Both fields must start as null; the test sets the data callback only afterwards.
    EXPECT_EQ(c->errorHandler, nullptr);
    EXPECT_EQ(c->dataCallback, nullptr);

    Receiver receiver;
    c->setDataCallback(onData, &receiver);
    // Set through a slot and read back through the fields, which shows that module and header
    // agree on where these lie.
    EXPECT_EQ(c->dataCallback, &onData);
    EXPECT_EQ(c->dataContext, &receiver);
    const uint8_t payload[] = {0x01, 0x02, 0x03};
    ASSERT_EQ(c->sendData(payload, 3, 0), 0);
    ASSERT_TRUE(receiver.waitFor([&] { return !receiver.data.empty(); }));
    EXPECT_EQ(receiver.data, (std::vector<uint8_t>{0x5A, 0x01, 0x02, 0x03}));
    // The callback must be given the very pointer that open() returned, not another address within
    // the object.
    EXPECT_EQ(receiver.source, c);
    EXPECT_EQ(receiver.dataContext, &receiver);

    c->close();
    // The module made the object, so the module must free it; frees counts that this happened
    // there.
    destroyConnection(c);
    // c is gone from here on. The counters belong to the module and can still be read.
    ModuleCounters after = counters();
    EXPECT_EQ(after.closes, 1);
    EXPECT_EQ(after.deletes, 1);
    EXPECT_EQ(after.frees, 1);
    EXPECT_EQ(after.live, 0);
}

TEST_P(ModuleLayout, LostLinkReportMayCloseAndDeleteTheConnection) {
    iConnection* c = open(GetParam().address);
    ASSERT_NE(c, nullptr);
    Receiver receiver;
    c->setDataCallback(onData, &receiver);
    // The owner writes the two disconnect fields directly.
    c->disconnectCallback = onLost;
    c->disconnectContext = &receiver;
    // Has to be set before the send below, since the lost-link report may arrive on another thread
    // before sendData() returns.
    connectionToDrop = c;
    const uint8_t goodbye[] = {0xFF, 0x00};
    ASSERT_EQ(c->sendData(goodbye, 2, 0), 0);
    // After this wait c points to a destroyed object. The test compares with the parameter's
    // address and does not close or delete again.
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.lost; }));
    EXPECT_EQ(receiver.lostAddress, GetParam().address);
    EXPECT_EQ(receiver.lostReason, 1);
    EXPECT_EQ(receiver.lostContext, &receiver);
    ModuleCounters after = counters();
    // The callback has closed and deleted once, and a count of 1 shows that the module did not
    // repeat either step after the callback returned.
    EXPECT_EQ(after.closes, 1);
    EXPECT_EQ(after.deletes, 1);
    EXPECT_EQ(after.frees, 1);
    EXPECT_EQ(after.live, 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleLayout,
                         testing::Values(ModuleCase{"vc_layout_module.dll", "VCMOD://Device-7"},
                                         ModuleCase{"mingw_module.dll", "GXXMOD://Device-7"}),
                         [](const testing::TestParamInfo<ModuleCase>& info) {
                             // The index follows the order of the values above, so a case added or
                             // moved there needs its name changed here too.
                             return info.index == 0 ? std::string("HandLaidVisualCxx") : std::string("MingwGxx");
                         });

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/hex_text.h"
#include "pty_device.h"
#include "transport/thread_mark.h"
#include "transport/serial/serial_connection.h"
#include "transport/transports.h"

namespace tavim {
namespace {

using namespace std::chrono_literals;

// Collects what a connection delivers, from its reader thread.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;  // as hex

    static void onData(iConnection*, uint8_t* data, int length, void* context) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->frames.push_back(bytesToHex(data, length));
        self->changed.notify_all();
    }
    // The frames once count of them came, or what came within the time limit.
    std::vector<std::string> waitFor(std::size_t count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return frames.size() >= count; });
        return frames;
    }
};

using ConnectionPtr = std::unique_ptr<iConnection>;

ConnectionPtr open(const std::string& address, const OpenOptions& options = {}) {
    return ConnectionPtr(createSerialConnection(address.c_str(), options));
}

// Options that give the connection callback with context at the open.
OpenOptions delivering(DataCallback callback, void* context) {
    OpenOptions options;
    options.callbacks.data = callback;
    options.callbacks.dataContext = context;
    return options;
}

TEST(SerialConnection, OpensByDevicePathAndKeepsTheAddressText) {
    test::PtyDevice pty;
    const std::string address = "Serial://PORT=" + pty.path() + ",BaudRate=19200";
    auto connection = open(address);
    ASSERT_NE(connection, nullptr);
    EXPECT_STREQ(connection->getAddress(), address.c_str());
    const termios line = pty.lineSettings();
    EXPECT_EQ(cfgetospeed(&line), B19200);
    EXPECT_EQ(connection->reconnect(), 0);
    DeviceInfo info{};
    EXPECT_EQ(connection->getDeviceInfo(&info), 7);
    EXPECT_EQ(connection->getTransportValue(), 0);
}

TEST(SerialConnection, SecondOpenOfAnOpenPortIsRefused) {
    test::PtyDevice pty;
    const std::string address = "Serial://PORT=" + pty.path();
    auto first = open(address);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(open(address), nullptr);
    first.reset();
    EXPECT_NE(open(address), nullptr);
}

TEST(SerialConnection, RefusesAddressesItCannotOpen) {
    test::PtyDevice pty;
    EXPECT_EQ(open("Serial://PORT=/dev/tavim-no-such-port"), nullptr);
    EXPECT_EQ(open("Serial://PORT=" + pty.path() + ",DATABITS=9"), nullptr);
    EXPECT_EQ(open("Serial://PORT=" + pty.path() + ",PARITY=X"), nullptr);
    EXPECT_EQ(createSerialConnection(nullptr), nullptr);
}

struct SendCase {
    const char* settings;
    std::vector<uint8_t> payload;
    std::string line;
};

class SerialSend : public testing::TestWithParam<SendCase> {};

TEST_P(SerialSend, WritesOneFrame) {
    test::PtyDevice pty;
    auto connection = open("PORT=" + pty.path() + GetParam().settings);
    ASSERT_NE(connection, nullptr);
    const auto& payload = GetParam().payload;
    EXPECT_EQ(connection->sendData(payload.data(), static_cast<int>(payload.size()), 0), 0);
    EXPECT_EQ(pty.receive(GetParam().line.size()), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Frames, SerialSend,
                         testing::Values(SendCase{"", {0x01, 0xAB}, "01AB\n"},
                                         SendCase{",CRCMODE=1", {0x01, 0xAB}, "01AB2f40\n"},
                                         SendCase{",STARTINGBYTE=0x02,ENDINGBYTE=0x03", {0x01, 0xAB},
                                                  "\x02" "01AB\x03"},
                                         SendCase{",STARTINGBYTE=0x02,ENDINGBYTE=0x03,CRCMODE=1", {},
                                                  "\x02" "0000\x03"},
                                         SendCase{",ENDINGBYTE=0x0D", {0xFF}, "FF\r"}));

struct ReceiveCase {
    const char* name;
    const char* settings;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class SerialReceive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(SerialReceive, DeliversFrames) {
    const ReceiveCase& c = GetParam();
    test::PtyDevice pty;
    Received received;  // outlives the connection, whose reader writes into it
    auto connection = open("PORT=" + pty.path() + c.settings, delivering(&Received::onData, &received));
    ASSERT_NE(connection, nullptr);
    for (const std::string& chunk : c.chunks) pty.send(chunk);
    EXPECT_EQ(received.waitFor(c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, SerialReceive,
    testing::Values(ReceiveCase{"defaults", "", {"01AB\n"}, {"01AB"}},
                    ReceiveCase{"lower_case", "", {"01ab\n"}, {"01AB"}},
                    ReceiveCase{"two_in_one_chunk", "", {"01\n02AB\n"}, {"01", "02AB"}},
                    ReceiveCase{"split", "", {"01", "AB\n"}, {"01AB"}},
                    ReceiveCase{"empty_and_one_char", "", {"\n", "1\n", "02\n"}, {"02"}},
                    ReceiveCase{"crc", ",CRCMODE=1", {"01AB2f40\n01AB2F40\n"}, {"01AB", "01AB"}},
                    ReceiveCase{"wrong_crc_then_good", ",CRCMODE=1", {"01AB2f41\n01AB2f40\n"}, {"01AB"}},
                    ReceiveCase{"start_end_noise", ",STARTINGBYTE=0x02,ENDINGBYTE=0x03",
                                {"zz\x02" "01AB\x03"}, {"01AB"}}));

TEST(SerialConnection, SendAfterCloseFailsAndWritesNothing) {
    test::PtyDevice pty;
    auto connection = open("PORT=" + pty.path());
    ASSERT_NE(connection, nullptr);
    connection->close();
    const uint8_t byte = 0x01;
    EXPECT_EQ(connection->sendData(&byte, 1, 0), TAVIM_STATUS_NOT_OPEN);
    EXPECT_TRUE(pty.quietFor(50));
    connection->close();  // twice is harmless
}

TEST(SerialConnection, CloseEndsAnIdleReaderAtOnceAndFreesThePort) {
    test::PtyDevice pty;
    for (int i = 0; i < 3; ++i) {
        auto connection = open("PORT=" + pty.path());
        ASSERT_NE(connection, nullptr);
        auto closing = std::async(std::launch::async, [&] { connection->close(); });
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

// A callback that closes and deletes its own connection, as a host that
// calls closeDevice from its data callback makes the library do.
struct ClosesFromInside {
    iConnection* connection = nullptr;
    std::promise<std::string> done;
    static void onData(iConnection* source, uint8_t* data, int length, void* context) {
        auto* self = static_cast<ClosesFromInside*>(context);
        source->close();
        delete source;
        self->done.set_value(bytesToHex(data, length));
    }
};

TEST(SerialConnection, CloseFromInsideTheDataCallbackCompletes) {
    test::PtyDevice pty;
    iConnection* connection = createSerialConnection(("PORT=" + pty.path()).c_str());
    ASSERT_NE(connection, nullptr);
    ClosesFromInside handler;
    connection->setDataCallback(&ClosesFromInside::onData, &handler);
    auto delivered = handler.done.get_future();
    pty.send("01\n02\n");  // the second frame must not reach the deleted connection
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(delivered.get(), "01");
    // The port is free again.
    auto again = open("PORT=" + pty.path());
    EXPECT_NE(again, nullptr);
}

// The same close made on another thread while the delivery waits for it, as
// a device object that hands each delivery to a worker thread and waits for
// the worker does it (the worker is marked as part of the delivery).
struct ClosesFromAWaitedThread {
    std::promise<std::string> done;
    static void onData(iConnection* source, uint8_t* data, int length, void* context) {
        auto* self = static_cast<ClosesFromAWaitedThread*>(context);
        std::thread worker([source] {
            const ThreadMark mark(source, ThreadMark::Role::delivery);
            source->close();
            delete source;
        });
        worker.join();
        self->done.set_value(bytesToHex(data, length));
    }
};

TEST(SerialConnection, CloseOnAThreadTheDeliveryWaitsForCompletes) {
    test::PtyDevice pty;
    iConnection* connection = createSerialConnection(("PORT=" + pty.path()).c_str());
    ASSERT_NE(connection, nullptr);
    ClosesFromAWaitedThread handler;
    connection->setDataCallback(&ClosesFromAWaitedThread::onData, &handler);
    auto delivered = handler.done.get_future();
    pty.send("01\n02\n");
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(delivered.get(), "01");
    EXPECT_NE(open("PORT=" + pty.path()), nullptr);
}

// A device that streams from before the port opens: the line holds what the
// reader has not read, and the callback given with the open gets every
// frame from the first read on, in line order.
TEST(SerialConnection, FramesWaitingWhenThePortOpensReachTheCallbackGivenWithTheOpen) {
    test::PtyDevice pty;
    // 128 KiB of payload, each frame numbered: more than the line holds.
    constexpr int kFrames = 2048;
    std::string line;
    std::vector<std::string> sent;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> payload(64, static_cast<uint8_t>(i));
        payload[0] = static_cast<uint8_t>(i >> 8);
        sent.push_back(bytesToHex(payload.data(), static_cast<int>(payload.size())));
        line += sent.back() + "\n";
    }
    // The first frames wait on the line before the open; the writer keeps
    // the rest coming as the reader makes room.
    const std::size_t head = 16 * (sent.front().size() + 1);
    pty.send(line.substr(0, head));
    std::atomic<std::size_t> written{0};
    std::future<bool> writer =
        std::async(std::launch::async, [&] { return pty.sendWithin(line.substr(head), 20000, written); });
    struct Collect {
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<std::string> frames;
        static void onData(iConnection*, uint8_t* data, int length, void* context) {
            auto* self = static_cast<Collect*>(context);
            std::lock_guard<std::mutex> hold(self->lock);
            self->frames.push_back(bytesToHex(data, length));
            self->arrived.notify_all();
        }
    } collect;
    ConnectionPtr connection = open("PORT=" + pty.path(), delivering(&Collect::onData, &collect));
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(writer.get());
    {
        std::unique_lock<std::mutex> hold(collect.lock);
        collect.arrived.wait_for(hold, 20s, [&] { return collect.frames.size() >= sent.size(); });
        EXPECT_EQ(collect.frames, sent);
    }
    connection->close();
}

}  // namespace
}  // namespace tavim

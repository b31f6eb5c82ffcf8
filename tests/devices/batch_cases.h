#pragma once
// What the batch tests of every transport share: numbered messages of any
// payload size, the three delivery modes each case runs in, and taking a
// case's messages from a device in its mode.

#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handle_recorder.h"
#include "numbered_messages.h"

namespace tavim::test {

// A notification numbered n with a payload of `payload` bytes (at least 4),
// the number in its last four; long-form lengths past 127 bytes.
inline std::vector<uint8_t> numberedOfSize(uint32_t n, std::size_t payload) {
    if (payload <= 4) return numbered(n);
    std::vector<uint8_t> m = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4};
    if (payload < 0x80) {
        m.push_back(static_cast<uint8_t>(payload));
    } else if (payload <= 0xFFFF) {
        m.insert(m.end(), {0x82, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)});
    } else {
        m.insert(m.end(), {0x83, static_cast<uint8_t>(payload >> 16), static_cast<uint8_t>(payload >> 8),
                           static_cast<uint8_t>(payload)});
    }
    for (std::size_t i = 0; i + 4 < payload; ++i) m.push_back(static_cast<uint8_t>(n + i));
    m.insert(m.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    return m;
}

enum class DeliveryMode { callbacks, queue, inlined };

// One case of a table in one delivery mode.
template <class Case>
struct ModeCase {
    Case c;
    DeliveryMode mode;
};

template <class Case>
std::string modeCaseName(const ::testing::TestParamInfo<ModeCase<Case>>& info) {
    static const char* const modes[] = {"Callbacks", "Queue", "Inline"};
    return std::string(info.param.c.name) + modes[static_cast<int>(info.param.mode)];
}

// Every case of the table in every mode.
template <class Case, std::size_t N>
std::vector<ModeCase<Case>> inEveryMode(const Case (&cases)[N]) {
    std::vector<ModeCase<Case>> all;
    for (const DeliveryMode mode : {DeliveryMode::callbacks, DeliveryMode::queue, DeliveryMode::inlined}) {
        for (const Case& c : cases) all.push_back({c, mode});
    }
    return all;
}

struct DeviceCloser {
    void operator()(tavim_device* device) const { tavim_close(device); }
};
// Closed when the test ends, also one that fails half-way: the recorder
// (declared before it) is not destroyed under a device that still calls it.
using OpenDevice = std::unique_ptr<tavim_device, DeviceCloser>;

// Opens address in mode, the recorder's callbacks for the callback modes;
// null when the open fails.
inline OpenDevice openInMode(const std::string& address, DeliveryMode mode, HandleRecorder& recorder) {
    const tavim_events events = recorder.events();
    tavim_open_options options;
    tavim_open_options_init(&options);
    if (mode == DeliveryMode::inlined) options.flags = TAVIM_OPEN_INLINE;
    const bool queued = mode == DeliveryMode::queue;
    tavim_device* device = nullptr;
    if (tavim_open_ex(address.c_str(), &options, queued ? nullptr : &events, queued ? nullptr : &recorder, &device) !=
        TAVIM_OK) {
        return nullptr;
    }
    return OpenDevice(device);
}

// Takes count deliveries in mode into *got (from the queue, or from the
// recorder, whose message callback must have seen each as a message with
// payloadOf(n) bytes, at least 4). why() says more on a failure.
inline void takeEach(tavim_device* device, DeliveryMode mode, HandleRecorder& recorder, std::size_t count,
                     std::size_t (*payloadOf)(uint32_t), const std::function<std::string()>& why,
                     std::vector<std::vector<uint8_t>>* got) {
    using namespace std::chrono_literals;
    if (mode == DeliveryMode::queue) {
        std::vector<uint8_t> buffer(256 * 1024);
        for (std::size_t n = 0; n < count; ++n) {
            int length = 0;
            const int result = tavim_receive(device, 20000, buffer.data(), static_cast<int>(buffer.size()), &length);
            ASSERT_EQ(result, TAVIM_OK) << "delivery " << n << ": " << tavim_last_error() << "; " << why();
            got->emplace_back(buffer.begin(), buffer.begin() + length);
        }
        return;
    }
    ASSERT_TRUE(recorder.waitForData(count, 30s)) << recorder.data().size() << " of " << count << "; " << why();
    ASSERT_TRUE(recorder.waitForMessages(count, 10s));
    *got = recorder.data();
    const auto messages = recorder.messages();
    ASSERT_EQ(messages.size(), count);
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t payload = payloadOf(static_cast<uint32_t>(n));
        ASSERT_EQ(messages[n].payload.size(), payload <= 4 ? 4u : payload) << n;
    }
}

// Each delivery is the message sent at its place, and in queue mode nothing
// more waits.
inline void expectEachOnceInOrder(tavim_device* device, DeliveryMode mode, const std::vector<std::vector<uint8_t>>& got,
                                  const std::vector<std::vector<uint8_t>>& sent) {
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
        ASSERT_EQ(numberOf(got[n]), n) << "at " << n;
        ASSERT_EQ(got[n], sent[n]) << "bytes of delivery " << n;
    }
    if (mode == DeliveryMode::queue) {
        uint8_t one[64];
        int length = 0;
        EXPECT_EQ(tavim_receive(device, 50, one, sizeof one, &length), TAVIM_E_TIMEOUT);
    }
}

}  // namespace tavim::test

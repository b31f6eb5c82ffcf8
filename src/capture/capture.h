#pragma once
// The process-wide capture: every open device's traffic, as pcapng, into one
// file. Recording never waits for the file: blocks go into a bounded buffer
// that a writer thread empties; what does not fit is dropped and counted, and
// the counts go into the file. A write error ends the capture (one debug
// line); the devices go on.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "capture/pcapng_blocks.h"

namespace tavim::capture {

// One device as the capture knows it: an interface of its own in each
// capture that sees it (of linkType: its messages, or a serial device's line
// bytes). Made when the device's link is up, gone when it closes; any thread.
class Source {
public:
    Source(std::string name, std::string description, uint16_t linkType = kLinkTypeMessages);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // One message the host sent, or one delivery it received (or one frame
    // as the line carried it). Waits for nothing but a short lock; dropped
    // and counted when the writer is behind.
    void record(Direction direction, const uint8_t* bytes, std::size_t count);
    // The same at a given time, in microseconds since 1970 (0: read the
    // clock now).
    void record(Direction direction, const uint8_t* bytes, std::size_t count, uint64_t microseconds);

    // An array of views as recordViews is given it, read where it lies: the
    // record loop reads each message's pointer and length straight, with no
    // call per message.
    struct ViewArray {
        const unsigned char* first;
        std::size_t stride;
        std::size_t bytesAt;
        std::size_t lengthAt;
        const uint8_t* bytes(std::size_t i) const {
            const uint8_t* b = nullptr;
            std::memcpy(&b, first + i * stride + bytesAt, sizeof b);
            return b;
        }
        std::size_t length(std::size_t i) const {
            std::size_t n = 0;
            std::memcpy(&n, first + i * stride + lengthAt, sizeof n);
            return n;
        }
    };
    void recordRun(Direction direction, const ViewArray& views, std::size_t count, uint64_t microseconds);

    // The messages of one read, one way, at once: one lock and one time
    // stamp for all, their bytes copied as one run (adjacent messages in one
    // go) that the writer lays out as blocks. The same packets, in order,
    // with the same drops, as recording them one at a time. views: count
    // records of any struct with members bytes (a pointer to the message)
    // and length (std::size_t). 0: read the clock now.
    template <class View>
    void recordViews(Direction direction, const View* views, std::size_t count, uint64_t microseconds = 0) {
        static_assert(std::is_trivially_copyable_v<View> && std::is_standard_layout_v<View>);
        static_assert(std::is_convertible_v<decltype(View::bytes), const uint8_t*>);
        static_assert(std::is_same_v<decltype(View::length), std::size_t>);
        recordRun(direction,
                  ViewArray{reinterpret_cast<const unsigned char*>(views), sizeof(View), offsetof(View, bytes),
                            offsetof(View, length)},
                  count, microseconds);
    }

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

private:
    friend class Capture;
    std::string name_;
    std::string description_;
    uint16_t linkType_;
    // Guarded by the capture's lock.
    uint64_t session_ = 0;   // the capture that gave interfaceId_
    uint32_t interfaceId_ = 0;
    uint64_t dropsPending_ = 0;  // dropped since the last recorded block
};

enum class StartResult { started, busy, refused, noThread };

// Starts a capture into path (see platform::CaptureFile for what it takes).
// refused / noThread: why in *error. busy: one runs already.
StartResult start(const std::string& path, std::string* error);
// Ends the capture that runs: what is buffered is written, then each
// interface's drop count, then the file is closed. False when none ran.
bool stop();
// Starts a capture into the file that TAVIM_CAPTURE names, once per process
// (not for a program with raised rights: see privilegedSafeEnvironment).
void startFromEnvironment();
// For tests: while held, the writer takes nothing from the buffer (as one
// on a slow disk); bufferBytes bounds the buffer of the next start (0: the
// usual bound).
void holdWriter(bool held);
void setBufferBytes(std::size_t bufferBytes);

// The transport's name for an address ("TCP/IP", "serial", "USB HID",
// "connection module").
std::string transportOf(const std::string& address);

}  // namespace tavim::capture

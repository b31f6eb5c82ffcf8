#pragma once
// What the simulated device does with the messages of one link: it answers a
// request with a response that carries the request's headers and payload,
// joins a block series and answers the joined message, echoes anything else,
// and makes the notifications that a timer asks for.
//
// A block is a request with C1 1, C2 0x10 and a C4 payload of block number,
// slice length and exactly that many bytes; a request of that shape is always
// taken as a block. A slice that belongs to no series (its head was refused,
// or a block before it was lost) is dropped without an answer.

#include <cstdint>
#include <string>
#include <vector>

namespace tavim::sim {

using Bytes = std::vector<uint8_t>;

struct Reaction {
    std::vector<Bytes> replies;  // to send back, in order
    std::string note;            // what happened, for the log
};

class DeviceBehaviour {
public:
    // A joined series larger than this is refused (the head block says how
    // much to expect; a peer must not make the device reserve gigabytes).
    static constexpr uint32_t kMaxJoinedLength = 16 * 1024 * 1024;

    Reaction onMessage(const Bytes& received);

private:
    Reaction answer(const Bytes& message, const std::string& what);

    bool joining_ = false;
    uint32_t expectedLength_ = 0;
    uint16_t nextBlock_ = 1;
    Bytes joined_;
};

// The response to a request: type 2, the request's C1 and C2, C3 0 and the
// request's payload under its tag.
Bytes responseTo(const Bytes& request);

// Notification number sequence: type 3, C1 1, C2 1 and as payload the
// sequence number as four big-endian bytes.
Bytes notification(uint32_t sequence);

}  // namespace tavim::sim

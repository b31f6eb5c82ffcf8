/*
 * Decides what one link's device sends back for each received message. onMessage parses the bytes,
 * hands an ordinary request to answer, which builds the reply through responseTo, and gathers the
 * slices of a block series in joined_ until the announced length is reached. joining_,
 * expectedLength_ and nextBlock_ carry the series from call to call, so messages must be passed in
 * the order they arrived. notification stands apart and uses none of this state.
 */
#include "device_behaviour.h"

#include "codec/tavim_message.h"

namespace tavim::sim {
namespace {

constexpr int32_t kBlockC1 = 1;
constexpr int32_t kBlockC2 = 0x10;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: as an int, a top byte of 0x80 or more shifted by 24 would
// not fit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

Bytes bytesOf(const CTAVIMMessage& m) {
    if (!m.messageBytes) return {};
    return Bytes(m.messageBytes.get(), m.messageBytes.get() + m.messageLength);
}

bool isMessage(const Bytes& b) { return !b.empty() && b[0] == 0xC0; }

// A block of a series is a request with C1 1, C2 0x10 and a C4 payload of
// block number, slice length and exactly that many slice bytes.
struct Block {
    uint16_t number = 0;
    // Points into the message's own data, so a Block is usable only while that message lives.
    const uint8_t* slice = nullptr;
    uint16_t length = 0;
};

bool asBlock(const CTAVIMMessage& m, Block& block) {
    if (m.messageType != TAVIM_MESSAGE_REQUEST || m.headerC1 != kBlockC1 || m.headerC2 != kBlockC2 ||
        m.dataTag != 0xC4 || !m.data || m.dataLength < 4)
        return false;
    block.number = le16(m.data.get());
    block.length = le16(m.data.get() + 2);
    block.slice = m.data.get() + 4;
    // A head announcing 10 bytes has the payload 00 00 04 00 0A 00 00 00: dataLength is 8, length
    // is 4, and 8 - 4 matches.
    return block.length == m.dataLength - 4;
}

}  // namespace

Bytes responseTo(const Bytes& request) {
    const CTAVIMMessage in(request.data(), static_cast<int32_t>(request.size()));
    const CTAVIMMessage out(TAVIM_MESSAGE_RESPONSE, in.headerC1, in.headerC2, in.dataTag, in.data.get(),
                            in.data ? in.dataLength : 0);
    return bytesOf(out);
}

Bytes notification(uint32_t sequence) {
    const uint8_t payload[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                                static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    const CTAVIMMessage out(TAVIM_MESSAGE_NOTIFICATION, 1, 1, 0xC4, payload, 4);
    return bytesOf(out);
}

Reaction DeviceBehaviour::onMessage(const Bytes& received) {
    if (!isMessage(received)) return {{received}, "not a message: echoed"};
    const CTAVIMMessage m(received.data(), static_cast<int32_t>(received.size()));
    Block block;
    // Messages of any other shape leave the series state alone, so one may arrive between two
    // blocks.
    if (!asBlock(m, block)) {
        if (m.messageType == TAVIM_MESSAGE_REQUEST) return answer(received, "request");
        return {{received}, "type " + std::to_string(m.messageType) + " is no request: echoed"};
    }

    if (block.number == 0 && block.length == 4) {
        // A head block starts a new series, also while one is in progress: a
        // lost block must not keep every later series from being joined.
        const uint32_t total = le32(block.slice);
        if (total == 0 || total > kMaxJoinedLength) {
            joining_ = false;
            return {{}, "block head refused: length " + std::to_string(total)};
        }
        joining_ = true;
        expectedLength_ = total;
        nextBlock_ = 1;
        joined_.clear();
        return {{}, "block head: " + std::to_string(total) + " bytes"};
    }
    if (!joining_) return {{}, "block " + std::to_string(block.number) + " belongs to no series: dropped"};
    // A repeated block ends the series just as a gap does: with 3 expected, a second 2 makes later
    // slices useless until a new head.
    if (block.number != nextBlock_) {
        joining_ = false;
        return {{}, "block " + std::to_string(block.number) + " out of order (expected " +
                        std::to_string(nextBlock_) + "): series dropped"};
    }
    joined_.insert(joined_.end(), block.slice, block.slice + block.length);
    ++nextBlock_;
    if (joined_.size() < expectedLength_) return {{}, "block " + std::to_string(block.number)};

    joining_ = false;
    // The last slice may run past the announced length: with 10 announced, slices of 6 and 6
    // gather 12 bytes and the last 2 are cut off.
    joined_.resize(expectedLength_);
    Bytes message;
    message.swap(joined_);
    if (isMessage(message)) {
        const CTAVIMMessage inner(message.data(), static_cast<int32_t>(message.size()));
        // The joined message does not go through onMessage again, so one that itself has the shape
        // of a block is answered as a plain request.
        if (inner.messageType == TAVIM_MESSAGE_REQUEST) return answer(message, "joined request of " + std::to_string(message.size()) + " bytes");
    }
    return {{message}, "joined series echoed: " + std::to_string(message.size()) + " bytes"};
}

Reaction DeviceBehaviour::answer(const Bytes& message, const std::string& what) {
    Bytes reply = responseTo(message);
    if (reply.empty()) return {{}, what + " without usable headers: not answered"};
    return {{std::move(reply)}, what + " answered"};
}

}  // namespace tavim::sim

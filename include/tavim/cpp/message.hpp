// tavim::message: a TAVIM message with its own copies of the payload and the bytes.
// Part of <tavim/tavim.hpp>; include that.
#ifndef TAVIM_CPP_MESSAGE_HPP
#define TAVIM_CPP_MESSAGE_HPP

#include <tavim/TAVIM.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include <tavim/cpp/span.hpp>

namespace tavim {

/** A TAVIM message with its own copies of the payload and the bytes. */
struct message {
    int type = 0;                     /**< C0: 1 request, 2 response, 3 notification */
    int c1 = 0;                       /**< C1 */
    int c2 = 0;                       /**< C2 */
    int c3 = 0;                       /**< C3 */
    int tag = TAVIM_TAG_PAYLOAD;      /**< the payload element's tag (0xC4, or 0xE0 for a constructed one) */
    std::vector<std::uint8_t> payload; /**< the payload; empty when there is none */
    std::vector<std::uint8_t> bytes;   /**< the whole message as it goes over the link */

    /** A copy of a record of TAVIM.h (the record stays its owner's). */
    static message from_record(const TAVIMMessageRecord& r) {
        message m;
        m.type = r.messageType;
        m.c1 = r.headerC1;
        m.c2 = r.headerC2;
        m.c3 = r.headerC3;
        m.tag = r.dataTag;
        if (r.data != nullptr && r.dataLength > 0) m.payload.assign(r.data, r.data + r.dataLength);
        if (r.messageBytes != nullptr && r.messageLength > 0) {
            m.bytes.assign(r.messageBytes, r.messageBytes + r.messageLength);
        }
        return m;
    }

    /** A request (type 1) with C1, C2 and a C4 payload (none when empty).
     * Throws std::bad_alloc when memory runs out. */
    static message request(int c1, int c2, bytes_view payload = {}) {
        return adopt(CreateTAVIMRequestMessage(c1, c2, TAVIM_TAG_PAYLOAD, payload.data(),
                                               static_cast<std::int32_t>(payload.size())));
    }
    static message request(int c1, int c2, std::initializer_list<std::uint8_t> payload) {
        return request(c1, c2, bytes_view(payload.begin(), payload.size()));
    }

    /** Parses bytes as CreateTAVIMMessageFromBytes does (never fails on
     * content). Throws std::bad_alloc when memory runs out. */
    static message parse(bytes_view bytes) {
        return adopt(CreateTAVIMMessageFromBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    }

private:
    static message adopt(TAVIMMessageRecord* r) {
        if (r == nullptr) throw std::bad_alloc();
        const std::unique_ptr<TAVIMMessageRecord, void (*)(TAVIMMessageRecord*)> owned(r, &ReleaseTAVIMMessage);
        return from_record(*r);
    }
};

}  // namespace tavim

#endif /* TAVIM_CPP_MESSAGE_HPP */

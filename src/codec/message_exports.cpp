// The message functions of the C interface.

#include <cstring>
#include <memory>
#include <new>

#include <tavim/TAVIM.h>

#include "codec/hex_text.h"
#include "codec/tavim_message.h"

using tavim::CTAVIMMessage;

extern "C" {

TAVIM_API TAVIMMessageRecord* CreateTAVIMMessage(int32_t messageType, int32_t headerC1, int32_t headerC2,
                                                 int32_t dataTag, const uint8_t* data, int32_t dataLength) {
    const CTAVIMMessage message(messageType, headerC1, headerC2, dataTag, data, dataLength);
    return tavim::createRecord(message);
}

TAVIM_API TAVIMMessageRecord* CreateTAVIMRequestMessage(int32_t headerC1, int32_t headerC2, int32_t dataTag,
                                                        const uint8_t* data, int32_t dataLength) {
    return CreateTAVIMMessage(TAVIM_MESSAGE_REQUEST, headerC1, headerC2, dataTag, data, dataLength);
}

TAVIM_API TAVIMMessageRecord* CreateTAVIMMessageFromBytes(const uint8_t* bytes, int32_t length) {
    // Null bytes are read as no bytes at all, whatever the length says.
    if (bytes == nullptr && length > 0) length = 0;
    return tavim::parseRecord(bytes, length);
}

TAVIM_API TAVIMMessageRecord* CreateTAVIMMessageFromHexString(const char* hexText) {
    const std::size_t length = hexText == nullptr ? 0 : std::strlen(hexText);
    // Room for (length + 1) / 2 bytes, so an odd text's lone last digit becomes
    // a byte of its own instead of landing outside the buffer.
    int count = static_cast<int>((length + 1) / 2);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[count > 0 ? count : 1]);
    if (!bytes) return nullptr;
    tavim::hexToBytes(std::string_view(hexText == nullptr ? "" : hexText, length), bytes.get(), &count);
    const CTAVIMMessage message(bytes.get(), count);
    return tavim::createRecord(message);
}

TAVIM_API void ReleaseTAVIMMessage(TAVIMMessageRecord* record) { tavim::releaseRecord(record); }

}  // extern "C"

// sendTAVIMMessage: a message record's bytes, sent through the device object.
#include <tavim/TAVIM.h>

#include "api/library_globals.h"

extern "C" TAVIM_API int32_t sendTAVIMMessage(const TAVIMMessageRecord* message) {
    if (message == nullptr || message->messageBytes == nullptr || message->messageLength < 1) {
        return TAVIM_SEND_ERROR;
    }
    return tavim::deviceObject().sendDataBytes(message->messageBytes, message->messageLength);
}

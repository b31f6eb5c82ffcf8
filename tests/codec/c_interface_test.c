/* The public header compiles as C, and a C host can drive the message API. */
#include <tavim/TAVIM.h>

#include <stddef.h>

int c_host_builds_and_splits(void) {
    const uint8_t payload[3] = {1, 2, 3};
    TAVIMMessageRecord* blocks[8];
    TAVIMMessageRecord* message = CreateTAVIMRequestMessage(1, 0x10, TAVIM_TAG_PAYLOAD, payload, 3);
    int32_t count;
    int32_t i;
    if (message == NULL || message->messageLength != 14) return -1;
    count = BuildTAVIMBlockMessages(message, 5, blocks, 8);
    for (i = 0; i < count; ++i) ReleaseTAVIMMessage(blocks[i]);
    ReleaseTAVIMMessage(message);
    return count;
}

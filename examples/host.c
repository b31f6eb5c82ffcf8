/*
 * A small host of the TAVIM library, built against the installed package.
 *
 *   tavim_example               builds a request and its block series and prints them
 *   tavim_example ADDRESS       also opens ADDRESS, sends the request, prints the
 *                               response (waits at most 3 s) and closes
 *
 * Exit code: 0 done, 1 the device could not be opened, 2 no response in time.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <threads.h>

#include <tavim/TAVIM.h>

static atomic_int gotResponse;

static void printBytes(const char* label, const uint8_t* bytes, int length) {
    printf("%s", label);
    for (int i = 0; i < length; ++i) printf("%02X", bytes[i]);
    printf("\n");
}

static void onResponse(void* device, TAVIMMessageRecord* message) {
    (void)device;
    printf("response: C1 %d, C2 %d, ", (int)message->headerC1, (int)message->headerC2);
    printBytes("payload ", message->data, message->dataLength);
    fflush(stdout);
    ReleaseTAVIMMessage(message);
    atomic_store(&gotResponse, 1);
}

static void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    thrd_sleep(&t, NULL);
}

int main(int argc, char** argv) {
    const uint8_t payload[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    TAVIMMessageRecord* request = CreateTAVIMRequestMessage(1, 0x10, TAVIM_TAG_PAYLOAD, payload, sizeof payload);
    if (request == NULL) return 1;
    printBytes("request: ", request->messageBytes, request->messageLength);

    TAVIMMessageRecord* blocks[8];
    const int count = BuildTAVIMBlockMessages(request, 8, blocks, 8);
    for (int i = 0; i < count; ++i) {
        printf("block %d: ", i);
        printBytes("", blocks[i]->messageBytes, blocks[i]->messageLength);
        ReleaseTAVIMMessage(blocks[i]);
    }

    int status = 0;
    if (argc > 1) {
        OnDeviceResponseMessage(onResponse);
        setAddress(argv[1]);
        openDevice();
        if (!isDeviceConnected()) {
            fprintf(stderr, "cannot open %s\n", argv[1]);
            status = 1;
        } else {
            sendTAVIMMessage(request);
            for (int waited = 0; waited < 3000 && !atomic_load(&gotResponse); waited += 10) sleepMs(10);
            if (!atomic_load(&gotResponse)) {
                fprintf(stderr, "no response within 3 s\n");
                status = 2;
            }
            closeDevice();
        }
        OnDeviceResponseMessage(NULL);
    }
    ReleaseTAVIMMessage(request);
    return status;
}

/*
 * Queue mode: a device opened without callbacks keeps what it receives in a
 * queue, and the host takes each delivery on its own thread with
 * tavim_receive, waiting at most a time limit each time.
 *
 *   queue_receive ADDRESS [COUNT]    sends a request, then prints each
 *                                    delivery (the response, notifications)
 *                                    until COUNT have come (default 3)
 *
 * Exit code: 0 COUNT deliveries taken, 1 the open or the send failed,
 * 2 nothing came for 2 s, 3 the link was lost first.
 */
#include <stdio.h>
#include <stdlib.h>

#include <tavim/devices.h>

enum { WAIT_MS = 2000 };

static void print_delivery(const uint8_t* bytes, int length) {
    TAVIMMessageRecord* m = CreateTAVIMMessageFromBytes(bytes, length);
    if (m != NULL && m->messageType == TAVIM_MESSAGE_RESPONSE) printf("response");
    else if (m != NULL && m->messageType == TAVIM_MESSAGE_NOTIFICATION) printf("notification");
    else printf("data");
    if (m != NULL && m->messageType != 0) {
        printf(" C1 %d, C2 %d, payload ", (int)m->headerC1, (int)m->headerC2);
        for (int i = 0; i < m->dataLength; ++i) printf("%02X", m->data[i]);
    } else {
        printf(" ");
        for (int i = 0; i < length; ++i) printf("%02X", bytes[i]);
    }
    printf("\n");
    ReleaseTAVIMMessage(m);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: queue_receive ADDRESS [COUNT]\n");
        return 1;
    }
    const int wanted = argc > 2 ? atoi(argv[2]) : 3;
    setvbuf(stdout, NULL, _IOLBF, 0);

    tavim_device* device = NULL;
    if (tavim_open(argv[1], NULL, NULL, &device) != 0) { /* events NULL: queue mode */
        fprintf(stderr, "%s\n", tavim_last_error());
        return 1;
    }
    if (tavim_send_hex(device, "C00101C10101C20110C402AABB") != 0) {
        fprintf(stderr, "%s\n", tavim_last_error());
        tavim_close(device);
        return 1;
    }

    int capacity = 4096;
    uint8_t* buffer = malloc((size_t)capacity);
    int status = buffer == NULL ? 1 : 0;
    for (int taken = 0; status == 0 && taken < wanted;) {
        int length = 0;
        const int result = tavim_receive(device, WAIT_MS, buffer, capacity, &length);
        if (result == 0) {
            print_delivery(buffer, length);
            ++taken;
        } else if (result == TAVIM_E_TOO_LARGE) {
            /* The delivery stays queued; length says how much room it needs. */
            uint8_t* larger = realloc(buffer, (size_t)length);
            if (larger == NULL) {
                status = 1;
            } else {
                buffer = larger;
                capacity = length;
            }
        } else if (result == TAVIM_E_TIMEOUT) {
            fprintf(stderr, "nothing came within %d ms\n", WAIT_MS);
            status = 2;
        } else {
            fprintf(stderr, "link lost: %s\n", tavim_last_error());
            status = 3;
        }
    }
    free(buffer);
    tavim_close(device);
    return status;
}

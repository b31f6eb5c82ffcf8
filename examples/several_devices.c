/*
 * Several devices at once, with callbacks: opens every address given (TCP/IP,
 * serial and USB in any mix), sends each one a request and prints each
 * response as it arrives, on that device's own delivery thread.
 *
 *   several_devices ADDRESS...    for example
 *   several_devices IP://127.0.0.1:5000 Serial://PORT=/dev/pts/3
 *
 * Exit code: 0 every device answered, 1 an open or a send failed, 2 not every
 * device answered within 5 s.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <threads.h>

#include <tavim/devices.h>

enum { MOST_DEVICES = 16, WAIT_MS = 5000 };

/* One open device; the slot is the user pointer of its callbacks. */
struct slot {
    const char* address;
    tavim_device* device;
    atomic_int answered; /* set by the device's delivery thread */
};

/* How many devices have answered: written by their delivery threads, read
 * by main. */
static atomic_int answers;

static void print_message(const char* address, const TAVIMMessageRecord* m) {
    /* One printf per line, so lines of different devices do not mix. */
    char payload[2 * 64 + 4] = "";
    int i = 0;
    for (; i < m->dataLength && i < 64; ++i) snprintf(payload + 2 * i, 3, "%02X", m->data[i]);
    if (m->dataLength > 64) snprintf(payload + 2 * i, 4, "...");
    printf("%s: %s C1 %d, C2 %d, payload %s\n", address,
           m->messageType == TAVIM_MESSAGE_RESPONSE ? "response" : "message", (int)m->headerC1,
           (int)m->headerC2, payload);
}

/* Runs on the device's delivery thread; the record is only borrowed. */
static void on_message(tavim_device* device, const TAVIMMessageRecord* message, void* user) {
    (void)device;
    struct slot* slot = user;
    print_message(slot->address, message);
    if (message->messageType == TAVIM_MESSAGE_RESPONSE && atomic_exchange(&slot->answered, 1) == 0) {
        atomic_fetch_add(&answers, 1);
    }
}

static void on_lost(tavim_device* device, int code, void* user) {
    (void)device;
    const struct slot* slot = user;
    printf("%s: link lost (%s)\n", slot->address, tavim_error_name(code));
}

/* Waits until every device has answered or WAIT_MS have passed, looking
 * every 10 ms: the answers come on the devices' own threads. */
static int wait_for_answers(int count) {
    for (int waited = 0; waited < WAIT_MS && atomic_load(&answers) < count; waited += 10) {
        thrd_sleep(&(struct timespec){.tv_nsec = 10000000L}, NULL);
    }
    return atomic_load(&answers);
}

int main(int argc, char** argv) {
    const int count = argc - 1;
    if (count < 1 || count > MOST_DEVICES) {
        fprintf(stderr, "usage: several_devices ADDRESS... (1 to %d addresses)\n", MOST_DEVICES);
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    struct slot slots[MOST_DEVICES] = {{0}};
    const tavim_events events = {.message = on_message, .lost = on_lost};
    int status = 0;
    int opened = 0;
    for (; opened < count; ++opened) {
        struct slot* slot = &slots[opened];
        slot->address = argv[opened + 1];
        if (tavim_open(slot->address, &events, slot, &slot->device) != 0) {
            fprintf(stderr, "%s\n", tavim_last_error());
            status = 1;
            break;
        }
    }

    /* The same request to each, its payload the device's number. */
    for (int i = 0; status == 0 && i < count; ++i) {
        const uint8_t payload[] = {(uint8_t)(i + 1), 0xAA};
        TAVIMMessageRecord* request = CreateTAVIMRequestMessage(1, 0x10, TAVIM_TAG_PAYLOAD, payload, sizeof payload);
        if (request == NULL || tavim_send_message(slots[i].device, request) != 0) {
            fprintf(stderr, "%s: %s\n", slots[i].address, request ? tavim_last_error() : "out of memory");
            status = 1;
        }
        ReleaseTAVIMMessage(request);
    }

    if (status == 0) {
        const int got = wait_for_answers(count);
        printf("%d of %d devices answered\n", got, count);
        if (got < count) status = 2;
    }

    /* Once a close returns, no callback of that device runs any more. */
    for (int i = 0; i < opened; ++i) tavim_close(slots[i].device);
    return status;
}

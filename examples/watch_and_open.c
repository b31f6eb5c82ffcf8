/*
 * A device watch that opens what arrives: watches the USB HID devices (or
 * the serial ports), opens each device as it arrives (and those attached at
 * the start), sends it a request, prints its response and closes it when it
 * leaves.
 *
 *   watch_and_open usb|serial [SECONDS]    watches until Ctrl-C, or SECONDS
 *
 * Exit code: 0 done, 1 bad arguments or the watch did not start.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>

#include <tavim/devices.h>

enum { MOST_DEVICES = 32 };

static volatile sig_atomic_t interrupted;

static void on_signal(int number) {
    (void)number;
    interrupted = 1;
}

/* The devices this program holds open, by address. Only the watch's thread
 * touches the table while the watch runs, and main after it has stopped, so
 * it needs no lock. */
static struct {
    char address[256];
    tavim_device* device;
} open_devices[MOST_DEVICES];

/* Runs on the device's delivery thread; the record is only borrowed. */
static void on_message(tavim_device* device, const TAVIMMessageRecord* m, void* user) {
    (void)user;
    char payload[2 * 32 + 4] = "";
    int i = 0;
    for (; i < m->dataLength && i < 32; ++i) snprintf(payload + 2 * i, 3, "%02X", m->data[i]);
    printf("%s: type %d, C1 %d, C2 %d, payload %s\n", tavim_address(device), (int)m->messageType,
           (int)m->headerC1, (int)m->headerC2, payload);
}

static void open_arrival(const tavim_device_info* info) {
    int free_slot = -1;
    for (int i = 0; i < MOST_DEVICES; ++i) {
        if (open_devices[i].device == NULL && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return;
    const tavim_events events = {.message = on_message};
    tavim_device* device = NULL;
    if (tavim_open(info->address, &events, NULL, &device) != 0) {
        /* Permission errors right after arrival are common on Linux (udev has not yet run). */
        printf("cannot open %s: %s\n", info->address, tavim_last_error());
        return;
    }
    snprintf(open_devices[free_slot].address, sizeof open_devices[free_slot].address, "%s", info->address);
    open_devices[free_slot].device = device;
    printf("opened %s\n", info->address);
    /* C1 1 with C2 0x10 is left to block series: over USB a device's
     * single-report message with those headers reads as a block. */
    tavim_send_hex(device, "C00101C10101C20102");
}

static void close_departure(const tavim_device_info* info) {
    for (int i = 0; i < MOST_DEVICES; ++i) {
        if (open_devices[i].device != NULL && strcmp(open_devices[i].address, info->address) == 0) {
            tavim_close(open_devices[i].device);
            open_devices[i].device = NULL;
            printf("closed %s\n", info->address);
        }
    }
}

/* Runs on the watch's own thread, one event at a time. */
static int changed(const tavim_device_info* info, int event, void* user) {
    (void)user;
    if (event == TAVIM_DEVICE_ARRIVED) {
        printf("arrived %s (%04X:%04X \"%s\")\n", info->address, info->vendor_id, info->product_id, info->product);
        open_arrival(info);
    } else {
        printf("left %s\n", info->address);
        close_departure(info);
    }
    return 0; /* non-zero would end the watch */
}

int main(int argc, char** argv) {
    const int type = argc > 1 && strcmp(argv[1], "usb") == 0      ? TAVIM_CONNECTION_USB
                     : argc > 1 && strcmp(argv[1], "serial") == 0 ? TAVIM_CONNECTION_SERIAL
                                                                  : -1;
    const int seconds = argc > 2 ? atoi(argv[2]) : 0;
    if (type < 0 || seconds < 0) {
        fprintf(stderr, "usage: watch_and_open usb|serial [SECONDS]\n");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    tavim_watch* watch = NULL;
    if (tavim_watch_start(type, TAVIM_WATCH_ENUMERATE, changed, NULL, &watch) != 0) {
        fprintf(stderr, "%s\n", tavim_last_error());
        return 1;
    }
    if (seconds > 0) printf("watching %s for %d s\n", argv[1], seconds);
    else printf("watching %s until Ctrl-C\n", argv[1]);
    /* The callbacks do the work; main only waits, a tenth of a second at a time. */
    for (int tenths = 0; !interrupted && (seconds == 0 || tenths < 10 * seconds); ++tenths) {
        thrd_sleep(&(struct timespec){.tv_nsec = 100000000L}, NULL);
    }

    /* Once the stop returns no callback runs, so the table is main's alone. */
    tavim_watch_stop(watch);
    int still_open = 0;
    for (int i = 0; i < MOST_DEVICES; ++i) {
        if (open_devices[i].device != NULL) {
            tavim_close(open_devices[i].device);
            ++still_open;
        }
    }
    printf("stopped; closed %d device(s) still attached\n", still_open);
    return 0;
}

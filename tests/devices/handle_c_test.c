/* The handle interface from C: the header compiles as C, and a C host opens a
 * device in queue mode, sends, receives and closes. */
#include <tavim/devices.h>

#include <stdio.h>
#include <string.h>

/* 0 when all went as it should, else the number of the step that did not. */
int c_host_queue_round_trip(int port) {
    char address[64];
    tavim_device* device = NULL;
    uint8_t buffer[256];
    int length = 0;
    snprintf(address, sizeof address, "IP://127.0.0.1:%d", port);
    if (tavim_open(address, NULL, NULL, &device) != TAVIM_OK || device == NULL) return 1;
    if (tavim_send_hex(device, "C00101C10101C20110") != TAVIM_OK) return 2;
    if (tavim_receive(device, 5000, buffer, (int)sizeof buffer, &length) != TAVIM_OK) return 3;
    if (length != 6 || buffer[0] != 0xC0 || buffer[5] != 0xAA) return 4;
    if (tavim_close(device) != TAVIM_OK) return 5;
    return 0;
}

int c_host_open_failure(void) {
    tavim_device* device = NULL;
    const int result = tavim_open("NOPE://x", NULL, NULL, &device);
    if (device != NULL) return 1;
    if (strstr(tavim_last_error(), "NOPE://x") == NULL) return 2;
    if (strcmp(tavim_error_name(result), "TAVIM_E_NO_TRANSPORT") != 0) return 3;
    return 0;
}

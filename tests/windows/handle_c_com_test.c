/* A C host on the handle interface, over a COM port whose other end echoes
 * every byte: opens in queue mode, sends, takes the echoed frame back, and a
 * port that does not exist fails with its code and reason. */
#include <tavim/devices.h>

#include <stdio.h>
#include <string.h>

/* 0 when all went as it should, else the number of the step that did not. */
int c_host_com_echo(const char* port) {
    char address[64];
    tavim_device* device = NULL;
    uint8_t buffer[64];
    int length = 0;
    snprintf(address, sizeof address, "Serial://PORT=%s", port);
    if (tavim_open(address, NULL, NULL, &device) != TAVIM_OK || device == NULL) return 1;
    if (tavim_send_hex(device, "01AB") != TAVIM_OK) return 2;
    if (tavim_receive(device, 5000, buffer, (int)sizeof buffer, &length) != TAVIM_OK) return 3;
    if (length != 2 || buffer[0] != 0x01 || buffer[1] != 0xAB) return 4;
    if (tavim_close(device) != TAVIM_OK) return 5;
    return 0;
}

int c_host_com_missing(void) {
    tavim_device* device = NULL;
    if (tavim_open("Serial://PORT=COM250", NULL, NULL, &device) != TAVIM_E_NOT_FOUND) return 1;
    if (device != NULL) return 2;
    if (strstr(tavim_last_error(), "COM250") == NULL) return 3;
    return 0;
}

/* Runs the USB listing of the handle interface as another user:
 *
 *   kernel_list_as UID [ADDRESS...]
 *
 * drops to UID (group the same number, no supplementary groups), prints one
 * line per listed device, "device <path> <serial>", then for each ADDRESS
 * "open <ADDRESS> <result code> <address opened>" from tavim_open. Exit 0,
 * or 2 when the user cannot be taken on. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <tavim/devices.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const unsigned id = (unsigned)strtoul(argv[1], NULL, 10);
    if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0) {
        perror("kernel_list_as");
        return 2;
    }
    tavim_device_info* list = NULL;
    int count = 0;
    if (tavim_list(TAVIM_CONNECTION_USB, &list, &count) != 0) {
        printf("list-failed %s\n", tavim_last_error());
        return 0;
    }
    for (int i = 0; i < count; ++i) printf("device %s %s\n", list[i].path, list[i].serial_number);
    tavim_free_list(list);
    for (int i = 2; i < argc; ++i) {
        tavim_device* device = NULL;
        const int result = tavim_open(argv[i], NULL, NULL, &device);
        printf("open %s %d %s\n", argv[i], result, result == 0 ? tavim_address(device) : "-");
        if (device != NULL) tavim_close(device);
    }
    return 0;
}

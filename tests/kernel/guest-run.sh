#!/bin/sh
# /guest/run of the kernel stage: the tests against the real hidraw driver,
# as root in the guest (the listing test drops to another user itself).
./kernel_hid_tests --gtest_color=no

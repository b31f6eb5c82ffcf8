#pragma once
// The host's tavim_open_options, checked and read into what the handle and
// the transports use.

#include <tavim/devices.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "transport/open_result.h"

namespace tavim {

struct HandleOptions {
    OpenOptions link;  // what reaches the transports
    std::size_t queueDeliveries = TAVIM_QUEUE_DELIVERIES;
    std::size_t queueBytes = TAVIM_QUEUE_BYTES;
    int flags = 0;
    std::chrono::milliseconds reconnectMax{2000};  // TAVIM_OPEN_RECONNECT: the backoff's bound
    std::chrono::microseconds spin{500};           // how long a wait for a delivery polls first
};

// The defaults, as tavim_open_options_init sets them.
tavim_open_options defaultOpenOptions();

// Reads given (NULL: the defaults) into out: TAVIM_OK, or TAVIM_E_ARGUMENT
// with *why naming the member. Of an older caller's smaller struct only the
// members inside its size are read.
int readOpenOptions(const tavim_open_options* given, HandleOptions& out, std::string* why);

}  // namespace tavim

/*
 * Turns the host's plain C options into the typed settings that the handle and the transports use.
 * The host's struct is laid over a full set of defaults, then the flags and the numbers are
 * checked, then everything is converted. out is written only after the last check, so refused
 * options leave it as it was.
 */
#include "devices/open_options.h"

#include <cstddef>
#include <cstring>

namespace tavim {

namespace {

// Ten minutes, the upper limit for each option given in milliseconds.
constexpr int kLongestMs = 600000;
constexpr int kMostDeliveries = 1 << 20;
// 1,073,741,824 bytes, which still fits in an int.
constexpr int kMostBytes = 1 << 30;
constexpr int kLongestSpinUs = 10000;
// A new flag must be added here too, or readOpenOptions refuses it as unknown.
constexpr int kKnownFlags = TAVIM_OPEN_INLINE | TAVIM_OPEN_RECONNECT;

// Size and flags: what even the oldest caller's struct holds.
constexpr int kSmallestSize = static_cast<int>(offsetof(tavim_open_options, connect_timeout_ms));

}  // namespace

tavim_open_options defaultOpenOptions() {
    tavim_open_options o{};
    o.size = static_cast<int>(sizeof o);
    o.flags = 0;
    o.connect_timeout_ms = 2000;
    o.send_timeout_ms = 5000;
    o.idle_ms = 500;
    o.queue_deliveries = TAVIM_QUEUE_DELIVERIES;
    o.queue_bytes = TAVIM_QUEUE_BYTES;
    o.reconnect_max_ms = 2000;
    o.keepalive_ms = 15000;
    o.spin_us = 500;
    return o;
}

int readOpenOptions(const tavim_open_options* given, HandleOptions& out, std::string* why) {
    tavim_open_options o = defaultOpenOptions();
    if (given != nullptr) {
        // Also catches 0 and negative sizes, so the casts to size_t below cannot wrap.
        if (given->size < kSmallestSize) {
            if (why) *why = "tavim_open_ex: options->size is " + std::to_string(given->size) +
                            " (set it with tavim_open_options_init)";
            return TAVIM_E_ARGUMENT;
        }
        // An older caller's struct ends earlier: only whole members inside
        // its size are its own. A newer one's extra members are not ours.
        const std::size_t known = static_cast<std::size_t>(given->size) < sizeof o
                                      ? static_cast<std::size_t>(given->size) / sizeof(int) * sizeof(int)
                                      : sizeof o;
        // Members beyond known keep their defaults. With a 4-byte int a size of 14 gives 14 / 4 *
        // 4 = 12, so a member cut in half is not read.
        std::memcpy(&o, given, known);
    }
    // Returns true for a refusal; both limits are allowed values.
    const auto outside = [&](const char* member, int value, int low, int high) {
        if (value >= low && value <= high) return false;
        if (why) *why = std::string("tavim_open_ex: options->") + member + " is " + std::to_string(value) +
                        ", outside " + std::to_string(low) + " to " + std::to_string(high);
        return true;
    };
    if ((o.flags & ~kKnownFlags) != 0) {
        if (why) *why = "tavim_open_ex: options->flags holds an unknown flag (" + std::to_string(o.flags) + ")";
        return TAVIM_E_ARGUMENT;
    }
    // The chain stops at the first bad member, and why names that one. The reconnect bound starts
    // at 100 because that is Reconnector's first wait, and a spin of 0 is allowed.
    if (outside("connect_timeout_ms", o.connect_timeout_ms, 1, kLongestMs) ||
        outside("send_timeout_ms", o.send_timeout_ms, 1, kLongestMs) ||
        outside("idle_ms", o.idle_ms, 1, kLongestMs) ||
        outside("queue_deliveries", o.queue_deliveries, 1, kMostDeliveries) ||
        outside("queue_bytes", o.queue_bytes, 1, kMostBytes) ||
        outside("reconnect_max_ms", o.reconnect_max_ms, 100, kLongestMs) ||
        outside("spin_us", o.spin_us, 0, kLongestSpinUs)) {
        return TAVIM_E_ARGUMENT;
    }
    // Below a second the probes could not keep to the promised bound.
    if (o.keepalive_ms != 0 && outside("keepalive_ms", o.keepalive_ms, 1000, kLongestMs)) {
        if (why) *why += " (or 0 for off)";
        return TAVIM_E_ARGUMENT;
    }
    out.flags = o.flags;
    out.link.connectTimeout = std::chrono::milliseconds(o.connect_timeout_ms);
    out.link.sendTimeout = std::chrono::milliseconds(o.send_timeout_ms);
    out.link.idleCut = std::chrono::milliseconds(o.idle_ms);
    out.link.keepalive = std::chrono::milliseconds(o.keepalive_ms);
    out.queueDeliveries = static_cast<std::size_t>(o.queue_deliveries);
    out.queueBytes = static_cast<std::size_t>(o.queue_bytes);
    out.reconnectMax = std::chrono::milliseconds(o.reconnect_max_ms);
    out.spin = std::chrono::microseconds(o.spin_us);
    return TAVIM_OK;
}

}  // namespace tavim

#include "open_options.h"

#include <cstddef>
#include <iterator>

namespace tavimj {
namespace {

// The struct's members after size, in order: TavimOpenOptions.Member's order.
// A member added to the struct is one line here and one constant there.
constexpr int tavim_open_options::*kMembers[] = {
    &tavim_open_options::flags,
    &tavim_open_options::connect_timeout_ms,
    &tavim_open_options::send_timeout_ms,
    &tavim_open_options::idle_ms,
    &tavim_open_options::queue_deliveries,
    &tavim_open_options::queue_bytes,
    &tavim_open_options::reconnect_max_ms,
    &tavim_open_options::keepalive_ms,
    &tavim_open_options::spin_us,
};

}  // namespace

bool fillOpenOptions(const std::vector<int>& members, tavim_open_options& options, std::string& error) {
    tavim_open_options_init(&options);
    if (members.size() > std::size(kMembers)) {
        error = "TavimOpenOptions has " + std::to_string(members.size()) + " members, the bridge knows " +
                std::to_string(std::size(kMembers));
        return false;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] != kDefaultMember) options.*kMembers[i] = members[i];
    }
    return true;
}

}  // namespace tavimj

#pragma once
// A sorted copy, for comparing deliveries that may arrive in any order.

#include <algorithm>
#include <vector>

namespace tavim::test {

template <typename T>
std::vector<T> sorted(std::vector<T> values) {
    // GCC 12 at -O3 warns, falsely, of an unbounded memcmp when std::sort
    // inlines std::vector's ordering of byte strings (-Wstringop-overread):
    // off for this sort only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    std::sort(values.begin(), values.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return values;
}

}  // namespace tavim::test

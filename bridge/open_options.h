#pragma once
// TavimOpenOptions' members, as Java hands them over, into tavim_open_options.

#include <string>
#include <vector>

#include <tavim/devices.h>

namespace tavimj {

// The value of a member Java left unset: the library's default stays.
constexpr int kDefaultMember = -2147483647 - 1;

// Fills options (first set to the defaults) from members, given in the
// order of TavimOpenOptions.Member, which is the struct's. False, with why
// in error, for more members than this bridge knows.
bool fillOpenOptions(const std::vector<int>& members, tavim_open_options& options, std::string& error);

}  // namespace tavimj

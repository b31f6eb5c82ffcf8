#pragma once
// TCP/IP addresses with a host name: the library reads dotted IPv4 addresses
// only, so the tool looks the name up and hands on the dotted form.

#include <string>

namespace tavimctl {

// For IP://NAME[:PORT][...] where NAME is not dotted digits, replaces NAME
// with the first IPv4 address it resolves to. Other addresses stay as they
// are. False with why set when the name does not resolve.
bool resolveHostName(std::string& address, std::string& why);

}  // namespace tavimctl

#pragma once
// The process-wide count of TCP/IP connections. The first one starts the
// platform's socket library and the last one stops it.

namespace tavim {

void addSocketUser();
void removeSocketUser();
int socketUserCount();

}  // namespace tavim

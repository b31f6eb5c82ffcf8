#include "transport/socket/socket_users.h"

#include <mutex>

#include "platform/socket_layer.h"

namespace tavim {

namespace {
// Connections are made on the host's thread and may be destroyed on a reader
// thread (from inside a lost-link report), so the count and the start or
// stop that goes with it change under one lock.
std::mutex usersLock;
int users = 0;
}  // namespace

void addSocketUser() {
    std::lock_guard<std::mutex> hold(usersLock);
    if (users == 0) platform::startSocketLayer();
    ++users;
}

void removeSocketUser() {
    std::lock_guard<std::mutex> hold(usersLock);
    if (users == 0) return;
    if (--users == 0) platform::stopSocketLayer();
}

int socketUserCount() {
    std::lock_guard<std::mutex> hold(usersLock);
    return users;
}

}  // namespace tavim

#include "transport/send_failure.h"

#include <cstring>

namespace tavim {
namespace {

// A plain array: a thread-local with a destructor can hang thread exit in a
// DLL built with mingw-w64.
constexpr std::size_t kRoom = 256;
thread_local char sendFailure[kRoom];
thread_local bool sendEndedLink = false;

}  // namespace

void noteSendFailure(const std::string& text, bool linkEnded) {
    sendEndedLink = linkEnded;
    const std::size_t n = text.size() < kRoom - 1 ? text.size() : kRoom - 1;
    std::memcpy(sendFailure, text.data(), n);
    sendFailure[n] = '\0';
}

SendFailure takeSendFailure() {
    SendFailure failure;
    failure.text = sendFailure;
    failure.linkEnded = sendEndedLink;
    sendFailure[0] = '\0';
    sendEndedLink = false;
    return failure;
}

std::string noBytesTakenText(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "no bytes taken for " + span;
}

}  // namespace tavim

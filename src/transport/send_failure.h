#pragma once
// Why a send of one of the library's own transports failed, for the front
// that called it on the same thread. iConnection::sendData gives a status
// number only (a contract with connection modules), so the transport leaves
// the cause here and the link picks it up as the send returns, as errno is
// left for the caller of a system call.

#include <chrono>
#include <string>

#include "platform/fault.h"

namespace tavim {

struct SendFailure {
    // What the send met, read from the connection's status number by
    // DeviceLink: timedOut, tooLarge, closed (the connection is not open) or
    // failed (any other status).
    platform::Fault fault = platform::Fault::none;
    std::string text;        // the cause, without the address (the front names it); "" when none was given
    // The link is over: the transport ended it over this send (a time-out), or
    // the send found the peer had closed or reset it. A lost-link report follows.
    bool linkEnded = false;
    // Why the link ended, as its transport noted it by the time the send
    // returned ("" while it had not); DeviceLink fills it in.
    std::string endReason;
};

// Records text as the cause of the failed send on this thread, replacing an
// earlier one; cut to 255 characters.
void noteSendFailure(const std::string& text, bool linkEnded = false);
// The cause recorded on this thread (empty when none); clears it.
SendFailure takeSendFailure();

// "no bytes taken for 5 s": the text of a send the peer or line took
// nothing of for limit (whole seconds as such, else in ms).
std::string noBytesTakenText(std::chrono::milliseconds limit);

}  // namespace tavim

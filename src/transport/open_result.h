#pragma once
// What an open needs besides the address, and what it tells besides the
// connection: the options a front opens with, and why an open failed.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/fault.h"
#include "transport/link_callbacks.h"
#include "transport/link_end.h"

namespace tavim {

struct OpenOptions {
    // Hand each received message over on the transport's own reader, in
    // arrival order (the handle interface), instead of on a thread per
    // message (TCP/IP's way for the flat interface).
    bool inOrderDelivery = false;
    // Refuse an address with a key its transport does not know, a number
    // with anything after its digits, or a part that is not read (the
    // handle interface); off, addresses are read leniently (the flat
    // interface, whose stored addresses rely on that).
    bool strictAddresses = false;
    // TCP/IP: take host names (resolved here) and bracketed IPv6 addresses
    // besides dotted IPv4 (the handle interface); off, only dotted IPv4 (the
    // flat interface's grammar, which its stored addresses keep).
    bool hostNames = false;
    // TCP/IP: how long the connect may take.
    std::chrono::milliseconds connectTimeout{2000};
    // TCP/IP and serial: how long a send may wait for the peer or the port.
    std::chrono::milliseconds sendTimeout{5000};
    // TCP/IP framing: the idle time after which a message that ends in its
    // C3 element is whole (and an unfinished one is dropped).
    std::chrono::milliseconds idleCut{500};
    // Report a serial line that hung up or a port that was removed as a lost
    // link (the handle interface). Without it the reader keeps trying the
    // port and reports nothing, as the flat interface has it.
    bool serialLoss = false;
    // Where the connection notes why its link ended, before it reports the
    // loss; the connection keeps a share. None: nothing is noted.
    std::shared_ptr<LinkEnd> linkEnd;
    // TCP/IP: report a peer gone silently within this + 3 s; 0 off.
    std::chrono::milliseconds keepalive{0};
    // Where the connection delivers and reports, installed before its reader
    // starts: what arrives from the first read on reaches them.
    LinkCallbacks callbacks;
};

// Why an open failed: the cause and a text that names the address, the
// cause and the system's own message where there is one. An opener fills it only for an address of its own form, so the first
// opener that took the address and failed is the one that speaks.
struct OpenFailure {
    platform::Fault fault = platform::Fault::none;
    std::string text;
    bool set() const { return fault != platform::Fault::none; }
};

// Records a failure unless one is recorded already (or nobody asked).
inline void noteFailure(OpenFailure* failure, platform::Fault fault, std::string text) {
    if (failure == nullptr || failure->set()) return;
    failure->fault = fault;
    failure->text = std::move(text);
}

}  // namespace tavim

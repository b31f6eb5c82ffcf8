/*
 * Plays the device in a single-threaded loop over a listener, its TCP links and one serial link.
 * Each tick looks for a host on the terminal, waits for input, accepts or reads, and then deals
 * with quiet streams and due notifications. Received bytes go through the link's framer to
 * handleMessage, and the replies leave through send. Closing a link only marks it; the end of the
 * tick erases it, because pointers and iterations over the list are still in use until then.
 */
#include "simulator.h"

#include <algorithm>
#include <cstdio>

#include "codec/hex_text.h"

namespace tavim::sim {
namespace {

// A message without a payload element has no end marker on a TCP stream; it
// is taken as complete once the stream has been quiet this long.
constexpr auto kIdleMessage = std::chrono::milliseconds(200);
// An element cut short is given up after this much quiet.
constexpr auto kIdleDrop = std::chrono::seconds(2);
// All links share the thread, so a host that stops reading can hold up the others this long for
// each message.
constexpr int kWriteTimeoutMs = 1000;
// Longest wait for input, so that host arrivals, quiet streams and the run time are still checked
// when nothing arrives.
constexpr int kTickMs = 50;

std::string hex(const Bytes& b) { return bytesToHex(b.data(), static_cast<int>(b.size())); }

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks; without the flush a program waiting for "ready"
    // would not see it in time.
    std::fflush(stdout);
}

}  // namespace

void Simulator::log(const std::string& line) const {
    if (!options_.quiet) printLine(line);
}

// The count covers all dropped bytes while the kept ones may be fewer; the trailing dots mark that
// case.
void Simulator::logDropped(const Link& link, const DroppedBytes& dropped) const {
    if (!options_.verbose || dropped.count == 0) return;
    log("note " + link.name + " dropped " + std::to_string(dropped.count) +
        (dropped.count == 1 ? " byte" : " bytes") + " that make no " + (link.serial ? "serial frame: " : "TAVIM message: ") +
        hex(dropped.first) + (dropped.count > dropped.first.size() ? "..." : ""));
}

int Simulator::run() {
    // Comes before the start lines, so a signal sent as soon as "ready" appears already ends the
    // loop in order.
    installStopSignals();
    if (!openEndpoints()) return 3;
    printLine("ready");

    const auto start = Clock::now();
    const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.durationSeconds));
    while (!stopRequested()) {
        if (options_.durationSeconds > 0 && Clock::now() - start >= duration) break;
        serveOnce();
    }
    // Destroys the handles, which closes the connections before "stopped" is printed.
    links_.clear();
    log("stopped");
    return 0;
}

bool Simulator::openEndpoints() {
    std::string error;
    if (options_.tcp) {
        listener_ = listenLoopback(options_.tcpPort, error);
        if (!listener_) {
            std::fprintf(stderr, "tavim-sim: cannot listen on 127.0.0.1:%u: %s\n", options_.tcpPort, error.c_str());
            return false;
        }
        // Printed before the terminal is tried, so this line can appear even if startup then
        // fails. Only "ready" tells that all endpoints are open.
        printLine("tcp IP://127.0.0.1:" + std::to_string(listener_->port));
    }
    if (options_.serial) {
        std::optional<PseudoTerminal> pty = openPseudoTerminal(error);
        if (!pty) {
            std::fprintf(stderr, "tavim-sim: cannot make a pseudo-terminal: %s\n", error.c_str());
            return false;
        }
        Link& link = links_.emplace_back();
        link.serial = true;
        link.name = "serial";
        link.handle = std::move(pty->master);
        link.line.emplace(options_.line);
        // Keeps the terminal out of the poll until a host opens it. A hung-up terminal reports as
        // ready every time, and the loop would spin.
        link.hostPresent = false;
        printLine("serial " + serialAddress(pty->devicePath, options_.line));
    }
    return true;
}

void Simulator::serveOnce() {
    // A host opening or leaving the pseudo-terminal shows only as the hang-up
    // state changing, so it is checked on every tick.
    for (Link& link : links_) {
        if (!link.serial || link.hostPresent || !terminalHasHost(link.handle)) continue;
        link.hostPresent = true;
        // A fresh framer and device keep a half-received line or other state of the last host away
        // from the new one. The sent count is kept, so --drop-after counts across hosts.
        link.line.emplace(options_.line);
        link.device = DeviceBehaviour();
        hostArrived(link);
        log("connect serial");
    }

    // The two lists run in parallel, so an index from waitReadable picks the owner as well. The
    // pointers survive acceptAll adding links, because a std::list does not move its elements.
    std::vector<const Handle*> handles;
    std::vector<Link*> owners;  // null for the listener
    if (listener_) {
        handles.push_back(&listener_->handle);
        owners.push_back(nullptr);
    }
    for (Link& link : links_) {
        if (link.closed || !link.hostPresent) continue;
        handles.push_back(&link.handle);
        owners.push_back(&link);
    }
    int timeout = kTickMs;
    if (options_.notifyMs > 0) {
        for (const Link* link : owners) {
            if (link == nullptr) continue;
            const auto untilNotify =
                std::chrono::duration_cast<std::chrono::milliseconds>(link->nextNotification - Clock::now());
            // Shortens the wait to the nearest notification: one due in 20 ms gives 20, one due in
            // 300 ms leaves 50, and an overdue one gives 0.
            timeout = std::clamp(static_cast<int>(untilNotify.count()), 0, timeout);
        }
    }
    for (std::size_t index : waitReadable(handles, timeout)) {
        if (owners[index] == nullptr) acceptAll();
        else receive(*owners[index]);
    }
    // Runs after the reads, so bytes that came in this tick have already renewed lastReceived.
    checkIdleStreams();
    if (options_.notifyMs > 0) sendNotifications();
    links_.remove_if([](const Link& link) { return link.closed; });
}

void Simulator::acceptAll() {
    for (;;) {
        Handle h = acceptConnection(*listener_);
        // Ends the loop when no connection is waiting, and also when accepting fails.
        if (!h.valid()) return;
        Link& link = links_.emplace_back();
        link.name = "tcp#" + std::to_string(nextTcpNumber_++);
        link.handle = std::move(h);
        hostArrived(link);
        log("connect " + link.name);
    }
}

void Simulator::receive(Link& link) {
    Bytes chunk;
    switch (readSome(link.handle, chunk)) {
    case ReadStatus::Nothing:
        return;
    case ReadStatus::Closed:
        if (link.serial) {
            // The host closed the terminal; the device stays for the next one.
            link.hostPresent = false;
            log("close serial (host left)");
        } else {
            closeLink(link, "peer closed");
        }
        return;
    case ReadStatus::Data:
        break;
    }
    link.lastReceived = Clock::now();
    if (!link.serial) {
        const std::vector<Bytes> messages = link.stream.feed(chunk.data(), chunk.size());
        // Taken after every feed, even if nothing gets printed, so that the next report covers new
        // bytes only.
        logDropped(link, link.stream.takeDropped());
        for (const Bytes& message : messages) handleMessage(link, message);
        return;
    }
    const std::vector<LineFrame> frames = link.line->feed(chunk.data(), chunk.size());
    logDropped(link, link.line->takeDropped());
    for (const LineFrame& frame : frames) {
        switch (frame.kind) {
        case LineFrame::Kind::Payload:
            handleMessage(link, frame.payload);
            break;
        case LineFrame::Kind::BadHex:
            log("note serial frame is not hex text, dropped: " + frame.text);
            break;
        case LineFrame::Kind::BadCrc:
            log("note serial frame failed its CRC check, dropped: " + frame.text);
            break;
        case LineFrame::Kind::Empty:
            break;
        }
        // A reply may have reached the --drop-after limit; the remaining frames of this chunk are
        // then left unanswered.
        if (link.closed) return;
    }
}

void Simulator::handleMessage(Link& link, const Bytes& message) {
    log("rx " + link.name + " " + hex(message));
    Reaction reaction = link.device.onMessage(message);
    if (!reaction.note.empty()) log("note " + link.name + " " + reaction.note);
    for (const Bytes& reply : reaction.replies) {
        // send can close the link: with --drop-after 1 and two replies, only the first goes out.
        if (link.closed) return;
        send(link, reply);
    }
}

// Ends TCP messages that have no end marker. C0 02 01 02 is a whole element and becomes a message
// after 200 ms of quiet. C0 05 01 still lacks four bytes, so it stays buffered and is discarded
// after 2 s. Serial frames have an end byte and need none of this.
void Simulator::checkIdleStreams() {
    const auto now = Clock::now();
    for (Link& link : links_) {
        if (link.serial || link.closed || !link.stream.holding()) continue;
        const auto quiet = now - link.lastReceived;
        if (quiet < kIdleMessage) continue;
        const Bytes message = link.stream.takeIdleMessage();
        if (!message.empty()) {
            handleMessage(link, message);
        } else if (quiet >= kIdleDrop) {
            link.stream.clear();
            log("note " + link.name + " unfinished element dropped");
            logDropped(link, link.stream.takeDropped());
        }
    }
}

void Simulator::hostArrived(Link& link) {
    link.nextNotification = Clock::now() + std::chrono::milliseconds(options_.notifyMs);
    link.notificationSequence = 1;
}

void Simulator::sendNotifications() {
    const auto now = Clock::now();
    const auto period = std::chrono::milliseconds(options_.notifyMs);
    for (Link& link : links_) {
        if (link.closed || !link.hostPresent || now < link.nextNotification) continue;
        // Counts from the planned time, not from now, so late ticks do not add up. With a period
        // of 100 ms, one due at 1000 and sent at 1030 is next due at 1100; if sent at 1250, the
        // next is due at 1350.
        link.nextNotification += period;
        if (link.nextNotification < now) link.nextNotification = now + period;  // fell behind: no burst
        // The number advances even if the write fails, so a host can notice a lost notification by
        // the gap.
        send(link, notification(link.notificationSequence++));
    }
}

void Simulator::send(Link& link, const Bytes& message) {
    const Bytes wire =
        link.serial ? encodeLine(options_.line, message.data(), message.size()) : message;
    // A TCP stream may be cut in mid-message here and cannot be continued, so that link ends. The
    // terminal stays open for later messages.
    if (!writeAll(link.handle, wire, kWriteTimeoutMs)) {
        if (link.serial) log("note serial write failed; message dropped");
        else closeLink(link, "write failed");
        return;
    }
    log("tx " + link.name + " " + hex(message));
    // Replies and notifications both count, failed writes do not. The message that reaches the
    // limit is still sent before the link closes.
    ++link.sent;
    if (options_.dropAfter > 0 && link.sent >= options_.dropAfter)
        closeLink(link, "dropped after " + std::to_string(link.sent) + " messages");
}

// Closes the descriptor at once but leaves the Link in the list, as callers still hold references
// to it. For the serial link this is final, since nothing opens a second terminal.
void Simulator::closeLink(Link& link, const std::string& why) {
    link.handle.reset();
    link.closed = true;
    log("close " + link.name + " (" + why + ")");
}

}  // namespace tavim::sim

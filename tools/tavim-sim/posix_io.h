#pragma once
// The operating-system calls of the simulator: a loopback TCP listener, a
// pseudo-terminal, non-blocking reads and bounded writes, one wait over many
// handles, and the stop signals. Nothing outside this file sees a descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavim::sim {

// An owned open file, socket or terminal; closed when destroyed.
class Handle {
public:
    Handle() = default;
    explicit Handle(int fd) : fd_(fd) {}
    Handle(Handle&& other) noexcept : fd_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    bool valid() const { return fd_ >= 0; }
    void reset();
    int release();
    int fd() const { return fd_; }  // for posix_io.cpp only

private:
    int fd_ = -1;
};

struct Listener {
    Handle handle;
    uint16_t port = 0;
};

// Listens on 127.0.0.1:port (0 picks a free port); nullopt with error set.
std::optional<Listener> listenLoopback(uint16_t port, std::string& error);
// Accepts one waiting connection, non-blocking; an invalid handle when none.
Handle acceptConnection(const Listener& listener);

struct PseudoTerminal {
    Handle master;
    std::string devicePath;  // the side a host opens, e.g. /dev/pts/5
};

// A new pseudo-terminal in raw mode, ready for a host to open.
std::optional<PseudoTerminal> openPseudoTerminal(std::string& error);
// True while a host holds the terminal's device side open.
bool terminalHasHost(const Handle& master);

enum class ReadStatus { Data, Nothing, Closed };
// Reads what is there without waiting.
ReadStatus readSome(const Handle& handle, std::vector<uint8_t>& out);
// Writes every byte, waiting at most timeoutMs for room; false on failure or time-out.
bool writeAll(const Handle& handle, const std::vector<uint8_t>& bytes, int timeoutMs);

// Waits up to timeoutMs until one of the handles can be read (or was hung
// up); returns the indexes of those that can. An interrupting signal ends the
// wait early with nothing ready.
std::vector<std::size_t> waitReadable(const std::vector<const Handle*>& handles, int timeoutMs);

// SIGINT and SIGTERM ask the simulator to stop; SIGPIPE is ignored (a
// vanished peer shows up as a failed write instead).
void installStopSignals();
bool stopRequested();

}  // namespace tavim::sim

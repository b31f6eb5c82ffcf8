#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/posix/serial_custom_baud.h"
#include "platform/posix/serial_termios.h"

namespace tavim::platform {

struct SerialPort::Handles {
    int port = -1;
    bool markedExclusive = false;  // this open set TIOCEXCL
    int stopSignal = -1;           // an eventfd; readable once stop() was called

    // Set by the reader or a writer that found the line gone, read by others.
    std::atomic<bool> gone{false};
    std::mutex goneLock;
    std::string goneReason;

    // Records that the port is gone; the first reason stays.
    void markGone(std::string reason) {
        std::lock_guard<std::mutex> hold(goneLock);
        if (gone.load()) return;
        goneReason = std::move(reason);
        gone.store(true);
    }

    ~Handles() {
        if (port >= 0) {
            // The exclusive mark belongs to the terminal, not to this
            // descriptor, and stays while anyone else still has it open (a
            // test holding the other end, say): take it off so the next open
            // is not refused. Only when this open set it: a refused second
            // open must leave the holder's mark alone. Closing the descriptor
            // releases the flock.
            if (markedExclusive) ::ioctl(port, TIOCNXCL);
            ::close(port);
        }
        if (stopSignal >= 0) ::close(stopSignal);
    }
};

namespace {

// Records why an open failed, when someone asked, and returns null.
std::nullptr_t refuse(Failure* failure, Fault fault, std::string message) {
    if (failure != nullptr) *failure = Failure{fault, std::move(message)};
    return nullptr;
}

std::string withSystemText(const std::string& what, int error) {
    return what + ": " + std::generic_category().message(error);
}

Fault faultOfOpen(int error) {
    switch (error) {
    case EBUSY: return Fault::busy;
    case EACCES:
    case EPERM: return Fault::access;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return Fault::memory;
    default: return Fault::notFound;  // ENOENT, ENODEV, ENXIO, ENOTDIR, ...
    }
}

// "9600 baud, 8 data bits, parity none, 1 stop bit", numbers where a value
// has no name.
std::string describe(const SerialLineSettings& settings) {
    static const char* const parities[] = {"none", "odd", "even", "mark", "space"};
    static const char* const stops[] = {"1 stop bit", "1.5 stop bits", "2 stop bits"};
    std::string text = std::to_string(settings.baudRate) + " baud, " + std::to_string(settings.dataBits) +
                       " data bits, parity ";
    text += settings.parity >= 0 && settings.parity <= 4 ? parities[settings.parity] : std::to_string(settings.parity);
    text += ", ";
    text += settings.stopBits >= 0 && settings.stopBits <= 2 ? stops[settings.stopBits]
                                                             : "stop bits " + std::to_string(settings.stopBits);
    return text;
}

// Raw line, no flow control, the given frame format and speed. A driver may
// keep a setting it cannot do to itself: a pseudo-terminal always runs 8 data
// bits without parity, whatever is asked. Empty when the port took the
// settings; otherwise what it refused.
std::string configure(int fd, const std::string& path, const SerialLineSettings& settings) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return withSystemText("cannot read the settings of " + path, errno);
    if (!applyLineSettings(t, settings)) return "the line settings " + describe(settings) + " cannot be set on a terminal";
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return withSystemText(path + " refused its line settings", errno);
    if (!hasStandardSpeed(settings.baudRate) && !setCustomBaudRate(fd, settings.baudRate)) {
        return path + " refused the baud rate " + std::to_string(settings.baudRate);
    }
    return {};
}

// The errors of a read or write on a terminal that is no more: EIO once the
// line hung up (a pseudo-terminal whose master closed, a tty the kernel hung
// up), ENODEV and ENXIO for a driver whose device was removed.
bool isGoneError(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SerialPort::SerialPort(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
SerialPort::~SerialPort() = default;

std::unique_ptr<SerialPort> SerialPort::open(const std::string& path, const SerialLineSettings& settings,
                                             Failure* failure) {
    auto h = std::make_unique<Handles>();
    h->port = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (h->port < 0) {
        const int error = errno;
        return refuse(failure, faultOfOpen(error), withSystemText("cannot open " + path, error));
    }
    if (!::isatty(h->port)) {
        return refuse(failure, Fault::settings, withSystemText(path + " is not a terminal", errno));
    }
    // Exclusive use, as a serial port is on other systems, takes two locks.
    // TIOCEXCL makes the terminal refuse further opens with EBUSY, but not to
    // root (CAP_SYS_ADMIN), so a second host running as root would get the
    // port. flock is advisory but binds every opener that asks for it, root
    // included, this library and other programs that lock their ports the
    // same way: a port someone else has locked is refused. Only an answer
    // that the lock is held refuses the open; a terminal whose file system
    // cannot lock keeps TIOCEXCL alone, and a failure to set that does not
    // fail the open either.
    int locked;
    do {
        locked = ::flock(h->port, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        return refuse(failure, Fault::busy,
                      withSystemText(path + " is locked by another holder", EWOULDBLOCK));
    }
    h->markedExclusive = ::ioctl(h->port, TIOCEXCL) == 0;
    if (std::string refused = configure(h->port, path, settings); !refused.empty()) {
        return refuse(failure, Fault::settings, std::move(refused));
    }
    // Raise DTR and RTS, which many devices want before they talk. Pseudo-
    // terminals and some USB adapters refuse modem-line requests; the port
    // works without them, so the result is ignored.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(h->port, TIOCMBIS, &lines);
    h->stopSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h->stopSignal < 0) {
        return refuse(failure, Fault::memory, withSystemText("cannot make a stop signal", errno));
    }
    return std::unique_ptr<SerialPort>(new SerialPort(std::move(h)));
}

SerialPort::ReadResult SerialPort::read(uint8_t* buffer, int capacity, int timeoutMs) {
    pollfd fds[2] = {{handles_->port, POLLIN, 0}, {handles_->stopSignal, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) return {errno == EINTR ? ReadStatus::TimedOut : ReadStatus::Failed, 0};
    if (fds[1].revents != 0) return {ReadStatus::Stopped, 0};
    if (ready == 0) return {ReadStatus::TimedOut, 0};
    if ((fds[0].revents & POLLIN) == 0) {
        // Hang-up or error alone: what was buffered has been read. A quiet
        // line shows neither, so this is the line gone, not a pause.
        if ((fds[0].revents & (POLLHUP | POLLNVAL)) != 0) {
            handles_->markGone("the line hung up");
            return {ReadStatus::Gone, 0};
        }
        return {ReadStatus::Failed, 0};
    }
    const ssize_t n = ::read(handles_->port, buffer, static_cast<size_t>(capacity > 0 ? capacity : 0));
    if (n > 0) return {ReadStatus::Data, static_cast<int>(n)};
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {ReadStatus::TimedOut, 0};
    if (n == 0) {
        // A non-blocking raw terminal says "nothing yet" with EAGAIN; end of
        // file is a line the kernel hung up (a removed USB adapter's tty).
        handles_->markGone("the line hung up");
        return {ReadStatus::Gone, 0};
    }
    const int error = errno;
    if (isGoneError(error)) {
        handles_->markGone(std::generic_category().message(error));
        return {ReadStatus::Gone, 0};
    }
    return {ReadStatus::Failed, 0};
}

int SerialPort::write(const uint8_t* data, int length, int timeoutMs, Failure* end) {
    const auto limit = std::chrono::milliseconds(timeoutMs);
    auto deadline = std::chrono::steady_clock::now() + limit;  // moved on by every byte taken
    const auto ended = [end](Fault fault, std::string message = {}) {
        if (end != nullptr) *end = Failure{fault, std::move(message)};
    };
    ended(Fault::none);
    int written = 0;
    while (written < length) {
        const ssize_t n = ::write(handles_->port, data + written, static_cast<size_t>(length - written));
        if (n > 0) {
            written += static_cast<int>(n);
            deadline = std::chrono::steady_clock::now() + limit;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            if (isGoneError(error)) handles_->markGone(std::generic_category().message(error));
            ended(Fault::failed, std::generic_category().message(error));
            break;
        }
        pollfd fds[2] = {{handles_->port, POLLOUT, 0}, {handles_->stopSignal, POLLIN, 0}};
        const int ready = ::poll(fds, 2, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ended(Fault::failed, std::generic_category().message(errno));
            break;
        }
        if (fds[1].revents != 0) {
            ended(Fault::closed);
            break;
        }
        if (ready == 0) {
            ended(Fault::timedOut);
            break;
        }
        if ((fds[0].revents & POLLOUT) == 0) {
            if ((fds[0].revents & POLLHUP) != 0) handles_->markGone("the line hung up");
            ended(Fault::failed, (fds[0].revents & POLLHUP) != 0 ? "the line hung up" : "the port reports an error");
            break;
        }
    }
    return written;
}

bool SerialPort::gone() const { return handles_->gone.load(); }

std::string SerialPort::goneReason() const {
    std::lock_guard<std::mutex> hold(handles_->goneLock);
    return handles_->goneReason;
}

bool SerialPort::waitForStop(int timeoutMs) {
    pollfd fd = {handles_->stopSignal, POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs) > 0;
}

void SerialPort::stop() {
    const uint64_t one = 1;
    // Only fails when the counter would overflow, which a set signal never nears.
    [[maybe_unused]] const ssize_t n = ::write(handles_->stopSignal, &one, sizeof one);
}

}  // namespace tavim::platform

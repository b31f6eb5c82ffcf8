#include "platform/serial_port.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/win32/system_message.h"

namespace tavim::platform {

// One overlapped record with its own manual-reset event; the record is only
// reused once the operation on it has completed.
struct Overlapped {
    OVERLAPPED record{};
    Overlapped() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (record.hEvent != nullptr) CloseHandle(record.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    void reset() {
        HANDLE event = record.hEvent;
        record = OVERLAPPED{};
        record.hEvent = event;
        ResetEvent(event);
    }
};

struct SerialPort::Handles {
    HANDLE port = INVALID_HANDLE_VALUE;
    Overlapped reading;
    Overlapped writing;
    HANDLE stopSignal = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set

    // Set by the reader or a writer that found the port gone, read by others.
    std::atomic<bool> gone{false};
    std::mutex goneLock;
    std::string goneReason;
    // Records that the port is gone when error says so; the first reason stays.
    bool noteGone(DWORD error);

    ~Handles() {
        if (port != INVALID_HANDLE_VALUE) {
            CancelIoEx(port, nullptr);
            CloseHandle(port);
        }
        if (stopSignal != nullptr) CloseHandle(stopSignal);
    }
    bool complete() const { return reading.record.hEvent != nullptr && writing.record.hEvent != nullptr && stopSignal != nullptr; }
};

namespace {

constexpr DWORD kQueueSize = 10000;
constexpr DWORD kWriteTimeoutMs = 5000;
// How long a read that found nothing waits before it asks the port again.
constexpr DWORD kIdlePollMs = 50;

// Waits for an operation on record that ReadFile or WriteFile left pending,
// up to timeoutMs or until stop. An operation that has not completed by then
// is cancelled, and its end awaited, so the record is free again; bytes it
// moved before the cancel still count. Returns the byte count, or -1 when the
// operation failed for another reason than our cancel (its error in *error:
// an abort that we did not ask for is the driver's, after a removal).
long finishPending(HANDLE port, OVERLAPPED& record, HANDLE stopSignal, DWORD timeoutMs, bool& stopped, DWORD* error) {
    const HANDLE waits[2] = {record.hEvent, stopSignal};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    const bool cancelled = woke != WAIT_OBJECT_0;
    if (cancelled) {
        stopped = woke == WAIT_OBJECT_0 + 1;
        CancelIoEx(port, &record);
    }
    DWORD count = 0;
    if (GetOverlappedResult(port, &record, &count, TRUE)) return static_cast<long>(count);
    const DWORD failure = GetLastError();
    if (failure == ERROR_OPERATION_ABORTED && cancelled) return static_cast<long>(count);
    if (error != nullptr) *error = failure;
    return -1;
}

// The errors a port gives once its device is gone: a USB adapter pulled
// (ERROR_DEVICE_NOT_CONNECTED, ERROR_BAD_COMMAND from its driver, then
// ERROR_ACCESS_DENIED on the dead handle), or its pending I/O aborted by the
// removal rather than by us. Wine, for a port mapped to a pseudo-terminal
// whose other end closed, ends the pending read with ERROR_BROKEN_PIPE and
// refuses every later call with ERROR_NOT_READY.
bool isGoneError(DWORD error) {
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY: return true;
    default: return false;
    }
}

// Records why an open failed, when someone asked, and returns null.
std::nullptr_t refuse(Failure* failure, Fault fault, std::string message) {
    if (failure != nullptr) *failure = Failure{fault, std::move(message)};
    return nullptr;
}

std::string withSystemText(const std::string& what, DWORD error) { return what + ": " + systemMessage(error); }

// A COM port another program holds answers ERROR_ACCESS_DENIED: the port is
// never shared, so that is a port in use, not a missing permission.
Fault faultOfOpen(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return Fault::busy;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES: return Fault::memory;
    default: return Fault::notFound;  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...
    }
}

bool isStopped(HANDLE stopSignal) { return WaitForSingleObject(stopSignal, 0) == WAIT_OBJECT_0; }

}  // namespace

bool SerialPort::Handles::noteGone(DWORD error) {
    if (!isGoneError(error)) return false;
    std::lock_guard<std::mutex> hold(goneLock);
    if (gone.load()) return true;
    goneReason = systemMessage(error);
    gone.store(true);
    return true;
}

SerialPort::SerialPort(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
SerialPort::~SerialPort() = default;

std::unique_ptr<SerialPort> SerialPort::open(const std::string& path, const SerialLineSettings& settings,
                                             Failure* failure) {
    auto h = std::make_unique<Handles>();
    if (!h->complete()) {
        return refuse(failure, Fault::memory, withSystemText("cannot make the port's events", GetLastError()));
    }
    // Not shared: a port is one program's at a time.
    h->port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h->port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return refuse(failure, faultOfOpen(error), withSystemText("cannot open " + path, error));
    }

    // A read returns at once with what has arrived, possibly nothing; a write
    // gives up after 5 s. The result is not examined: a port that refuses
    // time-outs still works with the driver's own.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    SetCommTimeouts(h->port, &timeouts);

    // The line settings go into the port's device-control block as they are
    // numbered there; every other field keeps what the driver reports.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    GetCommState(h->port, &dcb);
    dcb.BaudRate = static_cast<DWORD>(settings.baudRate);
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb.Parity = static_cast<BYTE>(settings.parity);
    dcb.StopBits = static_cast<BYTE>(settings.stopBits);
    // A file that is no serial port refuses here too.
    if (!SetCommState(h->port, &dcb)) {
        return refuse(failure, Fault::settings,
                      withSystemText(path + " refused its line settings", GetLastError()));
    }
    if (!SetupComm(h->port, kQueueSize, kQueueSize)) {
        return refuse(failure, Fault::settings,
                      withSystemText(path + " refused its queue sizes", GetLastError()));
    }
    return std::unique_ptr<SerialPort>(new SerialPort(std::move(h)));
}

SerialPort::ReadResult SerialPort::read(uint8_t* buffer, int capacity, int timeoutMs) {
    Handles& h = *handles_;
    if (capacity <= 0) capacity = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (isStopped(h.stopSignal)) return {ReadStatus::Stopped, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD leftMs = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;

        h.reading.reset();
        DWORD count = 0;
        long got;
        bool stopped = false;
        DWORD error = ERROR_SUCCESS;
        if (ReadFile(h.port, buffer, static_cast<DWORD>(capacity), &count, &h.reading.record)) {
            got = static_cast<long>(count);
        } else if ((error = GetLastError()) == ERROR_IO_PENDING) {
            // Wine keeps a read with these time-outs pending until bytes
            // arrive, where Windows completes it at once with none.
            got = finishPending(h.port, h.reading.record, h.stopSignal, leftMs, stopped, &error);
        } else {
            got = -1;
        }
        if (got > 0) return {ReadStatus::Data, static_cast<int>(got)};
        if (stopped) return {ReadStatus::Stopped, 0};
        if (got < 0) return {h.noteGone(error) ? ReadStatus::Gone : ReadStatus::Failed, 0};
        // A read of nothing is what a quiet line gives, and on Windows also
        // what some drivers give once their device is gone: the port's own
        // state tells the two apart.
        DWORD errors = 0;
        if (!ClearCommError(h.port, &errors, nullptr) && h.noteGone(GetLastError())) return {ReadStatus::Gone, 0};
        if (leftMs == 0) return {ReadStatus::TimedOut, 0};
        // Nothing yet: the port does not block, so ask again shortly, or at
        // once when stop() is called.
        if (WaitForSingleObject(h.stopSignal, leftMs < kIdlePollMs ? leftMs : kIdlePollMs) == WAIT_OBJECT_0)
            return {ReadStatus::Stopped, 0};
    }
}

int SerialPort::write(const uint8_t* data, int length, int timeoutMs, Failure* end) {
    Handles& h = *handles_;
    const auto ended = [end](Fault fault, std::string message = {}) {
        if (end != nullptr) *end = Failure{fault, std::move(message)};
    };
    ended(Fault::none);
    int written = 0;
    // Each WriteFile ends once the port has taken all of it or when the
    // port's write time-out runs out; one that took some bytes is progress,
    // and the rest goes in the next. One that took none is a line that took
    // nothing for the limit.
    while (written < length) {
        if (isStopped(h.stopSignal)) {
            ended(Fault::closed);
            break;
        }
        h.writing.reset();
        DWORD count = 0;
        long got;
        bool stopped = false;
        if (WriteFile(h.port, data + written, static_cast<DWORD>(length - written), &count, &h.writing.record)) {
            got = static_cast<long>(count);
        } else if (DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
            h.noteGone(error);
            ended(Fault::failed, systemMessage(error));
            break;
        } else {
            got = finishPending(h.port, h.writing.record, h.stopSignal, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs),
                                stopped, &error);
            if (got < 0) {
                h.noteGone(error);
                ended(Fault::failed, systemMessage(error));
                break;
            }
        }
        written += static_cast<int>(got);
        if (stopped) {
            ended(Fault::closed);
            break;
        }
        if (got == 0) {
            ended(Fault::timedOut);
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
    return WaitForSingleObject(handles_->stopSignal, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs)) ==
           WAIT_OBJECT_0;
}

void SerialPort::stop() { SetEvent(handles_->stopSignal); }

}  // namespace tavim::platform

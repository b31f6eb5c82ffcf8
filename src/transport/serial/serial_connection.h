#pragma once
// The iConnection of a serial port: one reader thread reads what the port
// has, cuts every frame of it, decodes them back to back into a pooled block
// and hands the payloads to dataCallback (or, with a batch callback, all of
// the read's at once); sendData writes one frame. The callbacks are
// installed before open starts the reader (setCallbacks), so every frame from
// the first read on reaches them.

#include <tavim/iConnection.h>

#include <cstddef>
#include <memory>
#include <thread>

#include "transport/batch_delivery.h"
#include "transport/link_callbacks.h"
#include "transport/open_result.h"
#include "transport/line_counters.h"
#include "transport/serial/serial_address.h"

namespace tavim {

class SerialConnection final : public iConnection, public CountedConnection {
public:
    // Longest a write waits while the line takes none of its bytes, unless
    // set (setWriteTimeout).
    static constexpr int kWriteTimeoutMs = 5000;

    SerialConnection();
    ~SerialConnection() override;
    SerialConnection(const SerialConnection&) = delete;
    SerialConnection& operator=(const SerialConnection&) = delete;

    // Opens and configures the port and starts the reader; true on success,
    // and at once when already open. The address text is stored as is.
    // failure, when given, tells why an open failed (its message names no address).
    bool open(const SerialAddress& settings, const char* addressText,
              platform::Failure* failure = nullptr);
    // Before open: with options.serialLoss, a line that hangs up or a port
    // that is removed ends the reader, which notes why in options.linkEnd and
    // reports the link lost through disconnectCallback (after every frame
    // that came before); a send to such a port notes it too. Without it the
    // reader keeps trying the port and reports nothing.
    void setLossReport(const OpenOptions& options);
    // Before open: where frames go (callbacks.batch, when set with
    // callbacks.data: each read's frames at once, as views into the reader's
    // block) and where the lost link is reported.
    void setCallbacks(const LinkCallbacks& callbacks);

    // Stops reading, ends a blocked write and closes the port; waits for a
    // delivery in progress, so no callback runs once it returns. May be
    // called from inside dataCallback: then the reader ends as soon as that
    // delivery returns.
    void close() override;
    // 0 when the whole frame was written; TAVIM_STATUS_TIMED_OUT when the
    // line took nothing of it for kWriteTimeoutMs; TAVIM_STATUS_NOT_OPEN when
    // the port is closed (also when a close ended the write); else
    // TAVIM_STATUS_FAILED (the port failed). The cause of a failure is left for the
    // caller (transport/send_failure.h).
    int sendData(const uint8_t* data, int length, int reserved) override;
    // Replaces the data callback and hands the reader the lost-link fields
    // written before it; frames read while there is none are dropped.
    void setDataCallback(DataCallback callback, void* context) override;
    // Before open: the write limit of sendData in milliseconds.
    void setWriteTimeout(int milliseconds) { writeTimeoutMs_ = milliseconds; }
    std::shared_ptr<const LineCounters> lineCounters() const override;

    // What the reader thread shares with the connection; it lives until both
    // are done with it, so a connection deleted from inside a delivery leaves
    // the reader nothing freed to touch.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
    int writeTimeoutMs_ = kWriteTimeoutMs;
};

}  // namespace tavim

#pragma once
// PellionAPI: the one device object. It keeps the connection type, the
// address, the open connection and its state, and reports every event to its
// BVDeviceDelegate.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <tavim/iConnection.h>

#include "api/device_delegate.h"
#include "link/device_link.h"

namespace tavim {

class PellionAPI : public ErrorHandler, private DeviceLink::Front {
public:
    PellionAPI() = default;
    PellionAPI(const PellionAPI&) = delete;
    PellionAPI& operator=(const PellionAPI&) = delete;
    virtual ~PellionAPI() = default;  // link_ closes first

    // No connection is given the device object as its error sink.
    void reportError(int code, const char* text, int reserved) override;
    // Reports 1, asks the connection factory, installs the handlers and
    // reports 3; or reports 0 when nothing accepted the address or the open
    // threw (a connection already made is then closed and released). Does
    // nothing while a connection exists or another open runs.
    virtual void open();
    // Reports 4 (unless already 0), ends the connection's I/O (so a blocked
    // send returns), waits for the sends and deliveries in progress, deletes
    // the connection and reports 0. Once it returns, no callback of that
    // connection starts or runs. While another close runs it waits for that
    // one, except on a thread the other may be waiting for: inside one of
    // this device's callbacks, where it returns at once. From inside a data
    // delivery it closes without waiting for that delivery and the rest of
    // the delivery's callbacks are skipped.
    virtual void close();
    // True while a connection object exists.
    virtual bool isConnected();
    // 0: USB devices, 2: serial ports; any other type does nothing.
    virtual void requestDeviceList(int type);
    // 0 sent, 5 no connection, 128 the connection's send failed, 255 an error
    // inside the library (also null bytes with a positive length).
    virtual int sendDataBytes(const uint8_t* bytes, int length);
    // As sendDataBytes, with the hex text converted first (see send_text.h);
    // a text of more than 8192 bytes' worth of pairs is refused with 255.
    virtual int sendDataString(const char* hexText);
    // Stores the address for the next open; with connection type 1 in the
    // upper-case "IP://" form.
    virtual void setAddress(const char* address);
    virtual void setConnectionType(int type);
    virtual void setDeviceID(const char* id);

    void setDelegate(BVDeviceDelegate* sink) { delegate_.store(sink); }
    BVDeviceDelegate* delegate() const { return delegate_.load(); }
    int state() const { return state_.load(); }
    int connectionType() const { return connectionType_.load(); }
    std::string address() const;

private:
    // What the link tells the device object: state reports, and each
    // delivery handed to the host on a worker thread of its own.
    void linkOpening() override { setState(TAVIM_STATE_CONNECTING); }
    void linkOpened() override { setState(TAVIM_STATE_CONNECTED); }
    void linkOpenFailed() override { setState(TAVIM_STATE_DISCONNECTED); }
    void linkClosing() override;
    void linkClosed() override { setState(TAVIM_STATE_DISCONNECTED); }
    // A single 0 for the host; the close that follows reports nothing more.
    void linkLost(const std::string&) override { setState(TAVIM_STATE_DISCONNECTED); }
    bool takesLostLinks() const override { return delegate_.load() != nullptr; }
    void linkReceived(iConnection* source, uint8_t* bytes, int length) override;
    bool insideCallback() const override;
    bool insideDelivery() const override;
    void closingInsideDelivery() override;

    void setState(int state);
    int sendThrough(const uint8_t* bytes, int length);

    std::atomic<BVDeviceDelegate*> delegate_{nullptr};
    std::atomic<int> connectionType_{0};
    std::atomic<int> state_{0};

    mutable std::mutex mutex_;  // guards address_
    std::string address_;

    // Last: closed first on teardown, while what its front uses still exists.
    DeviceLink link_{*this};
};

}  // namespace tavim

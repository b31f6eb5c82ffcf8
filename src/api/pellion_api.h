#pragma once
// PellionAPI: the one device object. It keeps the connection type, the
// address, the open connection and its state, and reports every event to its
// BVDeviceDelegate.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <tavim/iConnection.h>

#include "api/device_delegate.h"

namespace tavim {

class PellionAPI : public ErrorHandler {
public:
    PellionAPI() = default;
    PellionAPI(const PellionAPI&) = delete;
    PellionAPI& operator=(const PellionAPI&) = delete;
    virtual ~PellionAPI() = default;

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
    // The handlers installed on every connection; context is the device object.
    static void dataReceivedHandler(iConnection* source, uint8_t* bytes, int length, void* context);
    static void connectionLostHandler(const char* address, int reason, void* context);

    void onConnectionLost();
    void setState(int state);
    // The close itself; byHost tells a host's close (which waits for one in
    // progress) from the one after a lost link (which leaves it alone).
    void closeConnection(bool byHost);
    // Deletes and forgets c (closing it first unless closed), then reports 0.
    void finishClose(iConnection* c, bool closed);
    void deliver(iConnection* source, uint8_t* bytes, int length);
    // Runs c->sendData under a use count that keeps a close from freeing it.
    int sendThrough(const uint8_t* bytes, int length);

    std::atomic<BVDeviceDelegate*> delegate_{nullptr};
    std::atomic<int> connectionType_{0};
    std::atomic<int> state_{0};

    // Guards everything below. Never held while calling a connection or the
    // delegate: a close may run inside a delivery or a lost-link report.
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::string address_;
    iConnection* connection_ = nullptr;
    iConnection* receiving_ = nullptr;  // whose deliveries are taken (set before setDataCallback)
    bool builtIn_ = false;       // connection_ is one of the library's own transports
    int users_ = 0;              // sends in flight through connection_
    int deliveries_ = 0;         // deliveries in the data handler
    bool opening_ = false;       // between the start of open and publishing
    bool holdDeliveries_ = false;  // until open has reported 3, data waits
    bool lostWhileOpening_ = false;
    bool closing_ = false;       // a close has taken over connection_
    std::thread::id closingThread_;
    bool closeWhenIdle_ = false; // the closer was itself inside a send
};

}  // namespace tavim

/*
 * The connection contract of TAVIM.
 *
 * Every link to a device is an object of a class derived from iConnection:
 * the library's own serial, TCP/IP and USB HID transports, and the classes of
 * connection modules that the library loads at run time. A connection module
 * is a shared library built against this header alone. It exports
 *
 *     extern "C" iConnection* OpenConnection(const char* address);
 *
 * which returns a new, open connection for an address it accepts (the text is
 * only borrowed for the call) or NULL to decline it. The library then owns the
 * object: it calls setDataCallback, writes disconnectCallback and
 * disconnectContext, sends with sendData, and at the end calls close and
 * deletes the object through its virtual destructor.
 *
 * The order of the virtual operations and the order of the fields below are a
 * binary contract with modules built apart from the library: keep them.
 *
 * Threads: the module calls dataCallback from a thread of its own (never from
 * inside sendData) with (this, bytes, length, dataContext); the bytes are only
 * borrowed for the call. It reports a lost link by calling
 * disconnectCallback(getAddress(), 1, disconnectContext) from a thread of its
 * own; the library may call close and delete the object from inside that call,
 * so close must not wait for the thread that is making it.
 */
#ifndef TAVIM_ICONNECTION_H
#define TAVIM_ICONNECTION_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class iConnection;

/* Received bytes: (the connection, the bytes, their count, dataContext). */
typedef void (*DataCallback)(iConnection* source, uint8_t* data, int length, void* context);
/* A lost link: (the connection's address, reason 1, disconnectContext). */
typedef void (*DisconnectCallback)(const char* address, int reason, void* context);

/* Where a connection may report a protocol fault (code 17 "CRC Verified Failed"
 * from the serial transport). Nothing in the library installs one. */
class ErrorHandler {
public:
    virtual void reportError(int code, const char* text, int reserved) = 0;

protected:
    ~ErrorHandler() = default;
};

/* Filled by getDeviceInfo; the texts belong to the connection and stay valid
 * while it exists. */
struct DeviceInfo {
    const char* productText;
    const char* addressText;
    const char* serialText;
    const char* string4Text;
    uint32_t versionNumber;
    uint32_t productIdNumber;
    uint32_t vendorIdNumber;
};

/* Filled by getDeviceDetails into the caller's record; the caller sets
 * recordSize, which must be at least sizeof(DeviceDetails) (648). */
struct DeviceDetails {
    uint32_t recordSize;
    char productText[128];
    uint32_t productIdNumber;
    char string6Text[128];
    char manufacturerText[128];
    char serialText[128];
    char string4Text[128];
};
static_assert(sizeof(DeviceDetails) == 648, "DeviceDetails has no gaps");

/* Status numbers the operations return (0 is success everywhere). */
enum {
    TAVIM_STATUS_OK = 0,
    TAVIM_STATUS_REFUSED = 1,          /* USB: the device refused the report */
    TAVIM_STATUS_NOT_OPEN = 4,         /* USB: the device is not open */
    TAVIM_STATUS_RECONNECT_FAILED = 5, /* TCP/IP: reconnect failed */
    TAVIM_STATUS_NOT_PROVIDED = 7,     /* this transport does not provide the information */
    TAVIM_STATUS_RECORD_TOO_SMALL = 13,
    TAVIM_STATUS_FAILED = 255
};

class iConnection {
public:
    iConnection() { std::memcpy(address, "dummy", 6); }

    /* The owner deletes the connection through this, after close. */
    virtual ~iConnection() { errorHandler = nullptr; }
    /* Stop all I/O: close the device or socket and end the reader thread. */
    virtual void close() {}
    /* Close only the operating-system handle; the reader then runs into the error. */
    virtual void closeHandle() {}
    /* Close and connect again to the stored address, keeping the callbacks. */
    virtual int reconnect() { return 0; }
    virtual const char* getAddress() { return address; }
    /* True when text equals the address, ASCII letters compared without case. */
    virtual bool matchesAddress(const char* text) {
        if (text == nullptr) return false;
        std::size_t i = 0;
        for (; address[i] != '\0' && text[i] != '\0'; ++i) {
            if (asciiLower(address[i]) != asciiLower(text[i])) return false;
        }
        return address[i] == text[i];
    }
    /* Send one payload: 0 sent, anything else failed. reserved is always 0. */
    virtual int sendData(const uint8_t* data, int length, int reserved) {
        (void)data;
        (void)length;
        (void)reserved;
        return 0;
    }
    /* Keeps the slot order; nothing calls it. */
    virtual int reserved7() { return 0; }
    virtual void setDataCallback(DataCallback callback, void* context) {
        dataCallback = callback;
        dataContext = context;
    }
    virtual int getDeviceInfo(DeviceInfo* info) {
        (void)info;
        return TAVIM_STATUS_NOT_PROVIDED;
    }
    virtual int getDeviceDetails(DeviceDetails* details) {
        (void)details;
        return TAVIM_STATUS_NOT_PROVIDED;
    }
    /* A constant of the transport; nothing calls it. */
    virtual int getTransportValue() { return 0; }

    DataCallback dataCallback = nullptr;
    void* dataContext = nullptr;
    DisconnectCallback disconnectCallback = nullptr;
    void* disconnectContext = nullptr;
    char address[256];
    ErrorHandler* errorHandler = nullptr;

protected:
    /* Stores text as the address, cut to the 255 characters the field holds. */
    void storeAddress(const char* text) {
        std::size_t n = 0;
        if (text != nullptr) {
            while (n < sizeof(address) - 1 && text[n] != '\0') ++n;
            std::memcpy(address, text, n);
        }
        address[n] = '\0';
    }

private:
    static char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};

/* The entry point a connection module exports. */
extern "C" typedef iConnection* (*OpenConnectionFunction)(const char* address);

#endif /* TAVIM_ICONNECTION_H */

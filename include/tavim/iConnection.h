/**
 * @file
 * The connection contract of TAVIM.
 *
 * Every link to a device is an object of a class derived from iConnection:
 * the library's own serial, TCP/IP and USB HID transports, and the classes of
 * connection modules that the library loads at run time. A connection module
 * is a shared library built against this header alone. It exports
 *
 * @code{.cpp}
 *     extern "C" iConnection* OpenConnection(const char* address);
 * @endcode
 *
 * which returns a new, open connection for an address it accepts (the text is
 * only borrowed for the call) or NULL to decline it. The library then owns the
 * object: it calls setDataCallback, writes disconnectCallback and
 * disconnectContext, sends with sendData, and at the end calls close and
 * deletes the object through its virtual destructor (destroyConnection below).
 *
 * The order of the virtual operations and the order of the fields below are a
 * binary contract with modules built apart from the library: keep them.
 *
 * Windows. The contract there is the object layout of Visual C++: the virtual
 * table starts with one deleting destructor, void* (unsigned int flags), which
 * destroys the object and, when bit 0 of flags is set, frees its memory; close
 * is slot 1 and the rest follow in the order below. The library calls slot 0
 * with flags 1, so the module's own allocator frees what it allocated.
 *  - With Visual C++ (or clang-cl): derive from iConnection, allocate with new,
 *    export OpenConnection with extern "C" __declspec(dllexport). The compiler
 *    lays the class out as required; nothing else is needed.
 *  - With mingw-w64 g++ or clang: write the same source. g++ would give a
 *    virtual destructor two slots, so this header puts a deleting destructor
 *    of the Visual C++ form in slot 0 (deletingDestructor; it runs the class's
 *    virtual destructor, which comes after getTransportValue) and the layout
 *    comes out the same. Do not call or override deletingDestructor yourself.
 *  - From C or another language: lay the object out by hand, a pointer to the
 *    table of the twelve functions (this in the first argument, flags in the
 *    second for slot 0) followed by the fields below.
 * Link the module's runtime statically or ship it beside the module.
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

/** Received bytes: (the connection, the bytes, their count, dataContext). */
typedef void (*DataCallback)(iConnection* source, uint8_t* data, int length, void* context);
/** A lost link: (the connection's address, reason 1, disconnectContext). */
typedef void (*DisconnectCallback)(const char* address, int reason, void* context);

/** Where a connection may report a protocol fault (code 17 "CRC Verified Failed"
 * from the serial transport). Nothing in the library installs one. */
class ErrorHandler {
public:
    /** A protocol fault: its code, a text (borrowed for the call), reserved 0. */
    virtual void reportError(int code, const char* text, int reserved) = 0;

protected:
    /** Not deleted through this interface. */
    ~ErrorHandler() = default;
};

/** Filled by getDeviceInfo; the texts belong to the connection and stay valid
 * while it exists. */
struct DeviceInfo {
    const char* productText;  /**< USB: the product string */
    const char* addressText;  /**< the connection's address */
    const char* serialText;   /**< USB: the serial number string */
    const char* string4Text;  /**< USB: the device's string descriptor 4 */
    uint32_t versionNumber;   /**< USB: the device's release number */
    uint32_t productIdNumber; /**< USB: the product ID */
    uint32_t vendorIdNumber;  /**< USB: the vendor ID */
};

/** Filled by getDeviceDetails into the caller's record; the caller sets
 * recordSize, which must be at least sizeof(DeviceDetails) (648). */
struct DeviceDetails {
    uint32_t recordSize;        /**< set by the caller: sizeof(DeviceDetails) */
    char productText[128];      /**< USB: the product string */
    uint32_t productIdNumber;   /**< USB: the product ID */
    char string6Text[128];      /**< USB: the device's string descriptor 6 */
    char manufacturerText[128]; /**< USB: the manufacturer string */
    char serialText[128];       /**< USB: the serial number string */
    char string4Text[128];      /**< USB: the device's string descriptor 4 */
};
static_assert(sizeof(DeviceDetails) == 648, "DeviceDetails has no gaps");

/** Status numbers the operations return (0 is success everywhere). */
enum {
    TAVIM_STATUS_OK = 0,               /**< success */
    TAVIM_STATUS_REFUSED = 1,          /**< USB: the device refused the report */
    TAVIM_STATUS_NOT_OPEN = 4,         /**< the device or link is not open (closed, or its link ended) */
    TAVIM_STATUS_RECONNECT_FAILED = 5, /**< TCP/IP: reconnect failed */
    TAVIM_STATUS_NOT_PROVIDED = 7,     /**< this transport does not provide the information */
    TAVIM_STATUS_TIMED_OUT = 9,        /**< send: the peer or port took nothing within the time limit */
    TAVIM_STATUS_RECORD_TOO_SMALL = 13, /**< getDeviceDetails: recordSize is below sizeof(DeviceDetails) */
    TAVIM_STATUS_TOO_LARGE = 14,       /**< send: more than the transport takes at once */
    TAVIM_STATUS_FAILED = 255          /**< any other failure */
};

/** A link to one device, open from its creation until close; the contract
 * it keeps with the library is described at the top of this file. */
class iConnection {
public:
    /** Starts with the address "dummy" until the connection stores its own. */
    iConnection() { std::memcpy(address, "dummy", 6); }

#if defined(_WIN32) && !defined(_MSC_VER)
    /** Slot 0 as Visual C++ lays it out: destroys the object and frees it when
     * bit 0 of flags is set; returns the object's address. The owner calls it
     * through destroyConnection, after close. Not final: that would let the
     * compiler call this body directly instead of the object's own slot 0,
     * and an object built by Visual C++ has its own there. */
    virtual void* deletingDestructor(unsigned int flags) {
        void* self = this;
        if ((flags & 1u) != 0) {
            delete this;
        } else {
            this->~iConnection();
        }
        return self;
    }
#else
    /** The owner deletes the connection through this, after close. */
    virtual ~iConnection() { errorHandler = nullptr; }
#endif
    /** Stop all I/O: close the device or socket and end the reader thread. */
    virtual void close() {}
    /** Close only the operating-system handle; the reader then runs into the error. */
    virtual void closeHandle() {}
    /** Close and connect again to the stored address, keeping the callbacks. */
    virtual int reconnect() { return 0; }
    /** The address the connection was opened with (the address field). */
    virtual const char* getAddress() { return address; }
    /** True when text equals the address, ASCII letters compared without case. */
    virtual bool matchesAddress(const char* text) {
        if (text == nullptr) return false;
        std::size_t i = 0;
        for (; address[i] != '\0' && text[i] != '\0'; ++i) {
            if (asciiLower(address[i]) != asciiLower(text[i])) return false;
        }
        return address[i] == text[i];
    }
    /** Send one payload: 0 sent, anything else failed. reserved is always 0. */
    virtual int sendData(const uint8_t* data, int length, int reserved) {
        (void)data;
        (void)length;
        (void)reserved;
        return 0;
    }
    /** Keeps the slot order; nothing calls it. */
    virtual int reserved7() { return 0; }
    /** Stores where received bytes go: callback with context as its last argument. */
    virtual void setDataCallback(DataCallback callback, void* context) {
        dataCallback = callback;
        dataContext = context;
    }
    /** Fills info with the device's identifiers; TAVIM_STATUS_NOT_PROVIDED where the transport has none. */
    virtual int getDeviceInfo(DeviceInfo* info) {
        (void)info;
        return TAVIM_STATUS_NOT_PROVIDED;
    }
    /** Fills the caller's details record; TAVIM_STATUS_RECORD_TOO_SMALL for a short record,
     * TAVIM_STATUS_NOT_PROVIDED where the transport has none. */
    virtual int getDeviceDetails(DeviceDetails* details) {
        (void)details;
        return TAVIM_STATUS_NOT_PROVIDED;
    }
    /** A constant of the transport; nothing calls it. */
    virtual int getTransportValue() { return 0; }
#if defined(_WIN32) && !defined(_MSC_VER)
    /** The destructor of a class built with g++: after the contract's slots,
     * reached through deletingDestructor in slot 0. */
    virtual ~iConnection() { errorHandler = nullptr; }
#endif

    DataCallback dataCallback = nullptr;             /**< where received bytes go (setDataCallback) */
    void* dataContext = nullptr;                     /**< the last argument of dataCallback */
    DisconnectCallback disconnectCallback = nullptr; /**< written by the library: called once for a lost link */
    void* disconnectContext = nullptr;               /**< written by the library: the last argument of disconnectCallback */
    char address[256];                               /**< the address, NUL-terminated (storeAddress) */
    ErrorHandler* errorHandler = nullptr;            /**< where protocol faults go; NULL: nowhere */

protected:
    /** Stores text as the address, cut to the 255 characters the field holds. */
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

/** How the owner of a connection deletes it, after close: slot 0 with flags 1
 * on Windows (whichever compiler built the object), the virtual destructor
 * elsewhere. */
inline void destroyConnection(iConnection* connection) {
    if (connection == nullptr) return;
#if defined(_WIN32) && !defined(_MSC_VER)
    connection->deletingDestructor(1u);
#else
    delete connection;
#endif
}

/** The entry point a connection module exports. */
extern "C" typedef iConnection* (*OpenConnectionFunction)(const char* address);

#endif /* TAVIM_ICONNECTION_H */

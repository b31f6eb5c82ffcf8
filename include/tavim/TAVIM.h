/**
 * @file
 * TAVIM: the public C interface of the TAVIM device library.
 *
 * A host includes <tavim/TAVIM.h> and links against TAVIM (libTAVIM.so,
 * TAVIM.dll). Everything here has C linkage; integers are 32-bit, texts are
 * NUL-terminated 8-bit strings, and no function lets an error escape as an
 * exception: failures are reported by the numbers documented below.
 *
 * Ownership in one sentence: every TAVIMMessageRecord the library hands out
 * belongs to the receiver, who gives it back with ReleaseTAVIMMessage and
 * never with its own allocator; every text or buffer a host passes in is only
 * borrowed for the duration of the call.
 */
#ifndef TAVIM_TAVIM_H
#define TAVIM_TAVIM_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/** Marks a function the library exports (and, on Windows, a host imports). */
#if defined(_WIN32)
#if defined(TAVIM_BUILDING_LIBRARY)
#define TAVIM_API __declspec(dllexport)
#else
#define TAVIM_API __declspec(dllimport)
#endif
#else
#define TAVIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Device lists
 * ------------------------------------------------------------------------ */

/** One attached device, as the device-list callback reports it. The array of
 * entries is valid only during the callback; the texts stay valid until the
 * library is unloaded, so a host may keep the pointers. */
typedef struct DeviceListEntry {
    const char* reserved;     /**< always "" */
    const char* serialNumber; /**< USB: the HID serial number ("" when it cannot be read); serial: the port name */
    const char* address;      /**< the address to open this device with */
    const char* productId;    /**< USB: four upper-case hex digits; serial: the port name */
} DeviceListEntry;

/* ------------------------------------------------------------------------
 * The device
 *
 * The library drives one device at a time. A host registers its callbacks,
 * sets the connection type and the address (or first asks for the device list
 * to learn the addresses), opens the device, sends while data arrives through
 * the callbacks, and closes the device before it unloads the library.
 *
 * Make one call at a time from the host's threads. The exports may also be
 * called from inside a callback, closeDevice included: a close from inside a
 * data callback or the lost-link report completes. A send racing a lost link
 * answers TAVIM_SEND_NO_DEVICE or TAVIM_SEND_FAILED and is safe.
 *
 * What closeDevice promises. Called on a thread that is not inside one of the
 * device's callbacks, closeDevice returns only when no callback for that
 * connection is running any more, and none starts afterwards: a delivery in
 * progress finishes its callbacks first, deliveries not yet begun are dropped.
 * A host may free what its callbacks use, or unload the library, as soon as
 * closeDevice has returned. It follows that a host must not hold a lock that
 * its callbacks take while it calls closeDevice: the close would wait for a
 * callback that waits for the lock. Called from inside a data callback, the
 * close completes without waiting for that delivery, and the delivery's later
 * callbacks (data bytes, message) are skipped; from inside a state callback
 * it completes too. A blocked send never holds up a close: the close ends the
 * connection's I/O first, and the send returns TAVIM_SEND_FAILED.
 *
 * Data that a device sends before the host has been told TAVIM_STATE_CONNECTED
 * (a greeting on connect) is kept and delivered, in order, right after that
 * report.
 *
 * Sizes and time limits by transport:
 *   TCP/IP  received: messages of up to 1 MiB (1,048,576 bytes from the C0 to
 *           the last byte) are delivered whole; a message whose lengths
 *           announce more is skipped whole, as far as they say, and the
 *           stream goes on with the message after it.
 *           sent: a send to a peer that takes none of its bytes for 5 s
 *           (however long a peer that keeps taking them needs) returns
 *           TAVIM_SEND_FAILED, and since the peer then holds part of a
 *           message the link counts as lost (TAVIM_STATE_DISCONNECTED).
 *   serial  received: frames of up to 64 KiB of line text (32 KiB of bytes);
 *           a longer one is dropped and framing goes on after it.
 *           sent: a frame of which the port takes nothing for 5 s returns
 *           TAVIM_SEND_FAILED; the port stays open.
 *   USB     received: one input report, or a block series of up to 65,536
 *           blocks joined into one message.
 *           sent: one feature report; bytes beyond the device's feature
 *           report length (less its report-ID byte) give TAVIM_SEND_FAILED
 *           (split longer messages with BuildTAVIMBlockMessages).
 *   Up to 64 KiB that arrive before the connection is reported are kept by
 *   the library; the rest waits in the system (the library stops reading),
 *   so nothing is lost.
 * ------------------------------------------------------------------------ */

/** Connection types (setConnectionType, requestDeviceList). The type chooses
 * the device-list source and the TCP/IP address rule; the address alone
 * chooses the transport at open. */
enum {
    TAVIM_CONNECTION_USB = 0,    /**< USB HID devices */
    TAVIM_CONNECTION_TCPIP = 1,  /**< TCP/IP: setAddress stores the "IP://" form */
    TAVIM_CONNECTION_SERIAL = 2  /**< serial ports */
};

/** Connection states, reported to the state callback at every change. */
enum {
    TAVIM_STATE_DISCONNECTED = 0,  /**< at load, after a failed open, a close or a lost link */
    TAVIM_STATE_CONNECTING = 1,    /**< open has begun */
    TAVIM_STATE_CONNECTED = 3,     /**< a connection is open (2 is never used) */
    TAVIM_STATE_DISCONNECTING = 4  /**< close has begun */
};

/** Results of sendDataString, sendDataBytes and sendTAVIMMessage. */
enum {
    TAVIM_SEND_OK = 0,          /**< the connection accepted the bytes */
    TAVIM_SEND_NO_DEVICE = 5,   /**< no device is open (or it is being closed) */
    TAVIM_SEND_FAILED = 128,    /**< the connection's send failed (see the time limits above) */
    TAVIM_SEND_ERROR = 255      /**< failure inside the library, or unusable arguments */
};

/* Callback types. device is the device handle: the same opaque value in every
 * callback for the life of the process; compare it, never dereference it. */

/** A device list: type as given to requestDeviceList, count entries in the
 * order found. The array is the library's, valid only during the call; the
 * texts stay valid until unload. Runs on the thread that called
 * requestDeviceList, before that call returns. */
typedef void (*DeviceListCallback)(void* device, int type, int count, DeviceListEntry* entries);

/** A new connection state (TAVIM_STATE_...). Runs on the thread that called
 * openDevice or closeDevice, before that call returns; for a lost link on the
 * transport's thread that found the loss. */
typedef void (*ConnectionStateCallback)(void* device, int state);

/** Received bytes as upper-case hex text, two digits per byte, NUL-terminated;
 * the text is the library's, valid during the call. */
typedef void (*DataStringCallback)(void* device, const char* hexText);

/** The same received bytes, length of them; the library's, valid during the
 * call. */
typedef void (*DataBytesCallback)(void* device, uint8_t* bytes, int length);

typedef struct TAVIMMessageRecord TAVIMMessageRecord; /**< A TAVIM message as a record (below). */
/** A TAVIM message parsed from the same received bytes. The record belongs to
 * the host from then on: release it with ReleaseTAVIMMessage. */
typedef void (*MessageCallback)(void* device, TAVIMMessageRecord* message);

/* Threads of received data: for each delivery the library starts a worker
 * thread (never the host's own) and calls on it, one after the other, the
 * data-string, the data-bytes and then the response (type 2) or notification
 * (type 3) callback. The transport waits until that worker has ended, so a
 * serial or USB device's deliveries arrive one at a time and in order; a
 * TCP/IP device's deliveries may overlap. A callback that throws a C++
 * exception stops nothing: the exception is discarded. */

/** Registrations: each stores its callback for the next event; NULL clears it.
 * Any thread. */
TAVIM_API void OnDeviceList(DeviceListCallback callback);
/** Stores the connection-state callback (registrations above). */
TAVIM_API void OnDeviceConnectionStateChanged(ConnectionStateCallback callback);
/** Stores the data-string callback (registrations above). */
TAVIM_API void OnDeviceDataString(DataStringCallback callback);
/** Stores the data-bytes callback (registrations above). */
TAVIM_API void OnDeviceDataBytes(DataBytesCallback callback);
/** Stores the response callback, for messages of type 2 (registrations above). */
TAVIM_API void OnDeviceResponseMessage(MessageCallback callback);
/** Stores the notification callback, for messages of type 3 (registrations above). */
TAVIM_API void OnDeviceNotificationMessage(MessageCallback callback);

/** Opens the device at the stored address. Reports TAVIM_STATE_CONNECTING,
 * then TAVIM_STATE_CONNECTED, or TAVIM_STATE_DISCONNECTED when no transport or
 * module accepted the address (also when opening failed with an error). The
 * empty address stands for "USB://" (the first USB device). Does nothing and
 * reports nothing while a device is open. */
TAVIM_API void openDevice(void);

/** Closes the open device: reports TAVIM_STATE_DISCONNECTING, ends the
 * connection's I/O (a blocked send returns TAVIM_SEND_FAILED at once), waits
 * for the sends and the deliveries in progress on other threads, releases the
 * connection and reports TAVIM_STATE_DISCONNECTED. Once it returns no callback
 * for that connection runs or starts (see "What closeDevice promises" above).
 * Does nothing and reports nothing when no device is open. While a close is
 * already under way on another thread (after a lost link, say) it waits for
 * that close to end, except when called from inside one of the device's
 * callbacks, where it returns at once. */
TAVIM_API void closeDevice(void);

/** True while a connection exists: from just before the TAVIM_STATE_CONNECTED
 * report until the close has released it. After a lost link the
 * TAVIM_STATE_DISCONNECTED report comes first and the connection is released
 * right after it on the transport's thread; openDevice does nothing until
 * then. */
TAVIM_API bool isDeviceConnected(void);

/** Lists the attached devices of type TAVIM_CONNECTION_USB or
 * TAVIM_CONNECTION_SERIAL through the device-list callback, before returning.
 * No callback when nothing was found; any other type does nothing at all.
 * The USB list holds only devices this process can open now (a device without
 * permission is left out, and named with the reason on the debug output), so
 * "USB://" and "USB://<n>" pick among devices that open. */
TAVIM_API void requestDeviceList(int type);

/** Stores the address for the next open (NULL stores ""). With connection type
 * TAVIM_CONNECTION_TCPIP the address is upper-cased and gets "IP://" in front
 * unless it begins so. Forms: "USB://...", "IP://a.b.c.d:port",
 * "Serial://NAME=VALUE,NAME=VALUE,..." (below) or whatever a connection
 * module accepts.
 *
 * A serial address is "Serial://" (in any case, or left out) and NAME=VALUE
 * pairs separated by commas, for example
 * @code{.unparsed}
 *     Serial://PORT=COM3
 *     Serial://PORT=/dev/ttyUSB0,BAUDRATE=115200
 *     Serial://PORT=/dev/ttyACM0,DATABITS=7,PARITY=EVEN,STOPBITS=2
 *     Serial://PORT=COM4,BAUDRATE=9600,STARTINGBYTE=0x02,ENDINGBYTE=0x03,CRCMODE=1
 * @endcode
 *
 * @code{.unparsed}
 *   name          value                                      default
 *   PORT          COM<n> with n >= 1 (\\.\COM<n> on Windows, required
 *                 /dev/ttyS<n-1> on Linux); on Linux also a
 *                 device path beginning with "/" (/dev/ttyUSB0)
 *   BAUDRATE      decimal: the line speed                    9600
 *   DATABITS      decimal: 5, 6, 7 or 8                      8
 *   PARITY        NONE or N, ODD or O, EVEN or E,            NONE
 *                 MARK or M, SPACE or S
 *   STOPBITS      1, 1.5 or 2                                1
 *   STARTINGBYTE  0x<hh>: the byte each frame begins with,   NONE
 *                 or NONE for frames without one
 *   ENDINGBYTE    0x<hh>: the byte each frame ends with      0x0A
 *   CRCMODE       decimal: 1 adds a CRC to every frame,      0
 *                 any other number none
 * @endcode
 *
 * On the line a frame is [starting byte] the bytes as hex text [CRC-16/ARC of
 * the bytes as four hex digits] ending byte; received frames are read the
 * same way and a frame whose CRC does not match is dropped.
 *
 * Names and values are read without regard to case (a device path keeps the
 * case it was written in) and with blanks around them trimmed. Pieces that
 * are not NAME=VALUE and unknown names are ignored; a name given twice takes
 * its last value. A decimal is read as far as it has digits ("COM3X" is COM3,
 * "abc" is 0); in 0x<hh> one or two hex digits count ("0x2" is 0x02, "0x0D0A"
 * is 0x0D). The open fails (TAVIM_STATE_CONNECTING, then
 * TAVIM_STATE_DISCONNECTED) for an address without PORT, a PORT, PARITY,
 * STOPBITS, STARTINGBYTE or ENDINGBYTE value not in the table, a decimal
 * outside the range of a 32-bit int, an address longer than 255 characters,
 * a setting the port does not take (DATABITS=9, BAUDRATE=0), and a port that
 * cannot be opened. The library holds an open port for exclusive use: a port that
 * another host has open, or another program holds locked (flock on Linux),
 * is refused the same way. */
TAVIM_API void setAddress(const char* address);

/** Stores the connection type (any value; only 1 changes setAddress). */
TAVIM_API void setConnectionType(int type);

/** Accepted and ignored. */
TAVIM_API void setDeviceID(const char* id);

/** Sends hex text as bytes. Pairs are read from the start; each character is
 * 0-15 for a hex digit and 255 for anything else, the byte is (first * 16 +
 * second) & 0xFF (so no separators are skipped), and a lone last character is
 * ignored. More than 8192 pairs are refused with TAVIM_SEND_ERROR, sending
 * nothing. Returns a TAVIM_SEND_ code; NULL gives TAVIM_SEND_ERROR when a
 * device is open. */
TAVIM_API int sendDataString(const char* hexText);

/** Sends length bytes as they are. Returns a TAVIM_SEND_ code; NULL bytes with
 * a positive length, or a negative length, give TAVIM_SEND_ERROR when a
 * device is open. */
TAVIM_API int sendDataBytes(const uint8_t* bytes, int length);

/* ------------------------------------------------------------------------
 * TAVIM messages
 *
 * A TAVIM message is a flat sequence of BER-TLV elements:
 *   C0 messageType, C1 headerC1, C2 headerC2,
 *   C3 headerC3 (only for responses and notifications),
 *   then one payload element (tag dataTag, normally C4) when there is a payload.
 * Each number is written as its minimal big-endian bytes (00 for zero and for
 * negative numbers). Example: a request with headerC1 1, headerC2 0x10 and the
 * payload AA BB is the 13 bytes C0 01 01 C1 01 01 C2 01 10 C4 02 AA BB.
 * ------------------------------------------------------------------------ */

/** Message types, carried in element C0. Other numbers may be built and parsed. */
enum {
    TAVIM_MESSAGE_REQUEST = 1,      /**< sent by the host */
    TAVIM_MESSAGE_RESPONSE = 2,     /**< sent by the device, to the response callback */
    TAVIM_MESSAGE_NOTIFICATION = 3  /**< sent by the device, to the notification callback */
};
/** A message type number: TAVIM_MESSAGE_ or any other. */
typedef int32_t TAVIMMessageType;

/** Payload tags the parser knows: C4 (a primitive payload) and E0 (a
 * constructed payload whose whole contents become the payload). */
enum {
    TAVIM_TAG_PAYLOAD = 0xC4,            /**< C4: the payload's bytes */
    TAVIM_TAG_CONSTRUCTED_PAYLOAD = 0xE0 /**< E0: a constructed payload */
};

/** A message as it crosses the C interface. The record and its two buffers are
 * allocated by the library and freed only by ReleaseTAVIMMessage. */
struct TAVIMMessageRecord {
    int32_t messageType;   /**< value of C0 */
    int32_t headerC1;      /**< value of C1 */
    int32_t headerC2;      /**< value of C2 */
    int32_t headerC3;      /**< value of C3; 0 in every built message */
    int32_t dataTag;       /**< tag number of the payload element; 196 (0xC4) unless set otherwise */
    uint8_t* data;         /**< the record's own copy of the payload; NULL when dataLength < 1 */
    int32_t dataLength;    /**< payload length; 0 when there is no payload */
    uint8_t* messageBytes; /**< the whole message as bytes; NULL when messageLength < 1 */
    int32_t messageLength; /**< length of messageBytes; 0 when there are none */
};

/** Builds a message from numbers and a payload and returns its record.
 * The payload element is written only when data is non-NULL and dataLength
 * >= 1; a NULL data with a positive dataLength gives a record without payload
 * (data NULL, dataLength 0). Types 2 and 3 also get the element C3 01 00.
 * Returns NULL only when memory runs out. Any thread. */
TAVIM_API TAVIMMessageRecord* CreateTAVIMMessage(int32_t messageType, int32_t headerC1, int32_t headerC2,
                                                 int32_t dataTag, const uint8_t* data, int32_t dataLength);

/** CreateTAVIMMessage with messageType 1 (a request never carries C3). */
TAVIM_API TAVIMMessageRecord* CreateTAVIMRequestMessage(int32_t headerC1, int32_t headerC2, int32_t dataTag,
                                                        const uint8_t* data, int32_t dataLength);

/** Parses bytes (for example received ones) into a record; never fails on
 * content. The numbers come from the first C0, C1, C2 and C3 elements wherever
 * they stand (also inside a constructed element); the payload from the first
 * C4 element, or when that is missing or empty from the first E0 element
 * (dataTag then 224). messageBytes is a copy of all given bytes. A header
 * number above 2147483647 stops the parse there: the record keeps what was
 * read before it and has no payload and no messageBytes. A negative length,
 * or NULL bytes with any length, gives an empty record (dataTag 196, nothing
 * else). Returns NULL only when memory runs out. Any thread. */
TAVIM_API TAVIMMessageRecord* CreateTAVIMMessageFromBytes(const uint8_t* bytes, int32_t length);

/** Parses hex text (digits in either case, two per byte, no separators) into a
 * record as CreateTAVIMMessageFromBytes does. Each two-character piece is read
 * as strtol reads it in base 16 (a piece that does not begin with a hex digit
 * gives 00). A text of odd length has its lone last digit read as a byte of
 * its own. NULL reads as the empty text, which gives an empty record (dataTag
 * 196, nothing else). Returns NULL only when memory runs out. Any thread. */
TAVIM_API TAVIMMessageRecord* CreateTAVIMMessageFromHexString(const char* hexText);

/** Frees a record and its buffers. NULL does nothing. A record is released
 * once; its pointers are invalid afterwards. Any thread. */
TAVIM_API void ReleaseTAVIMMessage(TAVIMMessageRecord* record);

/** Sends the record's messageBytes through the open device. Returns a
 * TAVIM_SEND_ code: TAVIM_SEND_ERROR for a NULL record, NULL messageBytes or a
 * messageLength below 1. The record stays the caller's. */
TAVIM_API int32_t sendTAVIMMessage(const TAVIMMessageRecord* message);

/** Splits a message into a block series: a head block announcing the message's
 * length, then one block per slice of at most blockSize of its messageBytes.
 * Every block is a request with headerC1 1, headerC2 0x10 and a C4 payload of
 * block number (2 bytes little-endian, 0 for the head), slice length (2 bytes
 * little-endian) and the slice (the head block: the total length as 4 bytes
 * little-endian). Numbers keep their low 16 bits, so block 65536 is numbered
 * 00 00.
 * Stores up to maxRecords new records into records[0...] and returns how many
 * it stored: the series has (messageLength + blockSize - 1) / blockSize + 1
 * blocks, and blocks beyond maxRecords are not made. Returns 0 and stores
 * nothing when message, its messageBytes or records is NULL, messageLength or
 * maxRecords is below 1, or blockSize is 0. The caller releases each stored
 * record with ReleaseTAVIMMessage. Any thread. */
TAVIM_API int32_t BuildTAVIMBlockMessages(const TAVIMMessageRecord* message, uint32_t blockSize,
                                          TAVIMMessageRecord** records, int32_t maxRecords);

#ifdef __cplusplus
}
#endif

#endif /* TAVIM_TAVIM_H */

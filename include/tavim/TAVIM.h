/*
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

/* One attached device, as the device-list callback reports it. The array of
 * entries is valid only during the callback; the texts stay valid until the
 * library is unloaded, so a host may keep the pointers. */
typedef struct DeviceListEntry {
    const char* reserved;     /* always "" */
    const char* serialNumber; /* USB: the HID serial number ("" when it cannot be read); serial: the port name */
    const char* address;      /* the address to open this device with */
    const char* productId;    /* USB: four upper-case hex digits; serial: the port name */
} DeviceListEntry;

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

/* Message types, carried in element C0. Other numbers may be built and parsed. */
enum {
    TAVIM_MESSAGE_REQUEST = 1,      /* sent by the host */
    TAVIM_MESSAGE_RESPONSE = 2,     /* sent by the device, to the response callback */
    TAVIM_MESSAGE_NOTIFICATION = 3  /* sent by the device, to the notification callback */
};
typedef int32_t TAVIMMessageType;

/* Payload tags the parser knows: C4 (a primitive payload) and E0 (a
 * constructed payload whose whole contents become the payload). */
enum {
    TAVIM_TAG_PAYLOAD = 0xC4,
    TAVIM_TAG_CONSTRUCTED_PAYLOAD = 0xE0
};

/* A message as it crosses the C interface. The record and its two buffers are
 * allocated by the library and freed only by ReleaseTAVIMMessage. */
typedef struct TAVIMMessageRecord {
    int32_t messageType;   /* value of C0 */
    int32_t headerC1;      /* value of C1 */
    int32_t headerC2;      /* value of C2 */
    int32_t headerC3;      /* value of C3; 0 in every built message */
    int32_t dataTag;       /* tag number of the payload element; 196 (0xC4) unless set otherwise */
    uint8_t* data;         /* the record's own copy of the payload; NULL when dataLength < 1 */
    int32_t dataLength;    /* payload length; 0 when there is no payload */
    uint8_t* messageBytes; /* the whole message as bytes; NULL when messageLength < 1 */
    int32_t messageLength; /* length of messageBytes; 0 when there are none */
} TAVIMMessageRecord;

/* Builds a message from numbers and a payload and returns its record.
 * The payload element is written only when data is non-NULL and dataLength
 * >= 1; a NULL data with a positive dataLength gives a record without payload
 * (data NULL, dataLength 0). Types 2 and 3 also get the element C3 01 00.
 * Returns NULL only when memory runs out. Any thread. */
TAVIM_API TAVIMMessageRecord* CreateTAVIMMessage(int32_t messageType, int32_t headerC1, int32_t headerC2,
                                                 int32_t dataTag, const uint8_t* data, int32_t dataLength);

/* CreateTAVIMMessage with messageType 1 (a request never carries C3). */
TAVIM_API TAVIMMessageRecord* CreateTAVIMRequestMessage(int32_t headerC1, int32_t headerC2, int32_t dataTag,
                                                        const uint8_t* data, int32_t dataLength);

/* Parses bytes (for example received ones) into a record; never fails on
 * content. The numbers come from the first C0, C1, C2 and C3 elements wherever
 * they stand (also inside a constructed element); the payload from the first
 * C4 element, or when that is missing or empty from the first E0 element
 * (dataTag then 224). messageBytes is a copy of all given bytes. A header
 * number above 2147483647 stops the parse there: the record keeps what was
 * read before it and has no payload and no messageBytes. A negative length,
 * or NULL bytes with any length, gives an empty record (dataTag 196, nothing
 * else). Returns NULL only when memory runs out. Any thread. */
TAVIM_API TAVIMMessageRecord* CreateTAVIMMessageFromBytes(const uint8_t* bytes, int32_t length);

/* Parses hex text (digits in either case, two per byte, no separators) into a
 * record as CreateTAVIMMessageFromBytes does. Each two-character piece is read
 * as strtol reads it in base 16 (a piece that does not begin with a hex digit
 * gives 00). A text of odd length has its lone last digit read as a byte of
 * its own. NULL reads as the empty text, which gives an empty record (dataTag
 * 196, nothing else). Returns NULL only when memory runs out. Any thread. */
TAVIM_API TAVIMMessageRecord* CreateTAVIMMessageFromHexString(const char* hexText);

/* Frees a record and its buffers. NULL does nothing. A record is released
 * once; its pointers are invalid afterwards. Any thread. */
TAVIM_API void ReleaseTAVIMMessage(TAVIMMessageRecord* record);

/* Splits a message into a block series: a head block announcing the message's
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

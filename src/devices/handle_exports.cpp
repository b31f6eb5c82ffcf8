// The exported functions of <tavim/devices.h>: argument checks, the reason
// texts, and the handle's life; the device itself is HandleDevice.
#include <tavim/devices.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "devices/handle_device.h"
#include "devices/last_error.h"
#include "devices/open_options.h"
#include "platform/debug_output.h"

using tavim::failWith;

namespace {

// The hex text of tavim_send_hex: two digits per byte, nothing else. On a
// refusal why names the first character that is not a hex digit and its
// position (from 1), or the odd count.
bool parseHex(const char* text, std::vector<uint8_t>& bytes, std::string& why) {
    // Gives 0 to 15 for a digit of either case ('7' gives 7, 'b' and 'B' give 11) and -1
    // otherwise, so one helper serves both the check and the conversion.
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const std::size_t n = std::strlen(text);
    // The whole text is checked before bytes is touched, and a bad character wins over an odd
    // count: "4G1" is refused for 'G' at position 2, not for its three characters.
    for (std::size_t i = 0; i < n; ++i) {
        if (digit(text[i]) >= 0) continue;
        // Plain char may be signed: without the cast a byte such as 0xE9 would be negative, and
        // %02X would print it sign-extended.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The longest text is 0xFF, four characters and the terminator.
        char shown[8];
        if (c >= 0x20 && c < 0x7F) std::snprintf(shown, sizeof shown, "'%c'", c);
        else std::snprintf(shown, sizeof shown, "0x%02X", c);
        why = std::string(shown) + " at position " + std::to_string(i + 1) + " is not a hex digit";
        return false;
    }
    if (n % 2 != 0) {
        why = std::string("odd number of hex digits (") + std::to_string(n) + ")";
        return false;
    }
    bytes.resize(n / 2);
    // Both digits are known to be valid here and n is even, so i + 1 stays inside the text. "1B40"
    // gives 1 * 16 + 11 = 27 and 4 * 16 + 0 = 64. An empty text gives no bytes and still counts as
    // parsed.
    for (std::size_t i = 0; i < n; i += 2) bytes[i / 2] = static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1]));
    return true;
}

// The common end of the three send exports. Callers check device first, since it is dereferenced
// at once, and call this inside their try, because an exception must not leave an extern "C"
// function for a C host.
int sendThrough(tavim_device* device, const uint8_t* bytes, int length) {
    // A close on another thread ends this send and may free the handle
    // before the send has left: the state it reads stays until then.
    const std::shared_ptr<tavim::HandleDevice> state = device->state;
    std::string why;
    const int result = state->send(bytes, length, &why);
    return result == TAVIM_OK ? TAVIM_OK : failWith(result, std::move(why));
}

}  // namespace

extern "C" {

// Returns string literals, so the host may keep the pointer and must not free it. A new code needs
// its own case here, or it reads as TAVIM_E_UNKNOWN.
TAVIM_API const char* tavim_error_name(int code) {
    switch (code) {
    case TAVIM_OK: return "TAVIM_OK";
    case TAVIM_E_ARGUMENT: return "TAVIM_E_ARGUMENT";
    case TAVIM_E_NO_TRANSPORT: return "TAVIM_E_NO_TRANSPORT";
    case TAVIM_E_NOT_FOUND: return "TAVIM_E_NOT_FOUND";
    case TAVIM_E_BUSY: return "TAVIM_E_BUSY";
    case TAVIM_E_ACCESS: return "TAVIM_E_ACCESS";
    case TAVIM_E_SETTINGS: return "TAVIM_E_SETTINGS";
    case TAVIM_E_REFUSED: return "TAVIM_E_REFUSED";
    case TAVIM_E_TIMEOUT: return "TAVIM_E_TIMEOUT";
    case TAVIM_E_CLOSED: return "TAVIM_E_CLOSED";
    case TAVIM_E_SEND: return "TAVIM_E_SEND";
    case TAVIM_E_TOO_LARGE: return "TAVIM_E_TOO_LARGE";
    case TAVIM_E_MEMORY: return "TAVIM_E_MEMORY";
    default: return "TAVIM_E_UNKNOWN";
    }
}

// The pointer is to the calling thread's own buffer, which the next failure on that thread
// overwrites. Success does not clear it, so the text means something only right after a call that
// failed.
TAVIM_API const char* tavim_last_error(void) { return tavim::lastErrorText(); }

TAVIM_API const char* tavim_version(void) { return TAVIM_VERSION_TEXT; }

// Also fills in size, which readOpenOptions later uses to tell how many members the host's struct
// holds.
TAVIM_API void tavim_open_options_init(tavim_open_options* options) {
    if (options != nullptr) *options = tavim::defaultOpenOptions();
}

// NULL options make readOpenOptions use the defaults, so both opens share one path and the same
// checks.
TAVIM_API int tavim_open(const char* address, const tavim_events* events, void* user, tavim_device** device) {
    return tavim_open_ex(address, nullptr, events, user, device);
}

// Checks the arguments, builds the handle and its state, opens the link, hands the handle to the
// host and only then starts deliveries. Until release() the unique_ptr owns the handle, so a
// failed open frees it on return.
TAVIM_API int tavim_open_ex(const char* address, const tavim_open_options* options, const tavim_events* events,
                            void* user, tavim_device** device) {
    // Tested before anything else because the next line writes through it. Clearing *device that
    // early means that the later refusals leave the host with NULL rather than an old pointer.
    if (device == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_open: device is NULL");
    *device = nullptr;
    if (address == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_open: address is NULL");
    try {
        tavim::HandleOptions settings;
        std::string why;
        if (tavim::readOpenOptions(options, settings, &why) != TAVIM_OK) return failWith(TAVIM_E_ARGUMENT, why);
        // Tested here and not in readOpenOptions, which sees the options but not the events.
        if ((settings.flags & TAVIM_OPEN_INLINE) != 0 && events == nullptr) {
            return failWith(TAVIM_E_ARGUMENT, "tavim_open_ex: options->flags has TAVIM_OPEN_INLINE without events");
        }
        auto handle = std::make_unique<tavim_device>();
        handle->state = std::make_shared<tavim::HandleDevice>(events, user, settings);
        tavim::OpenFailure failure;
        // The state learns the handle's address before the host does. On failure the text comes
        // from failure, and *device is still NULL.
        const int result = handle->state->open(address, handle.get(), failure);
        if (result != TAVIM_OK) return failWith(result, failure.text);
        // From here a callback may close and free the handle: the state is
        // held locally for the last step.
        const std::shared_ptr<tavim::HandleDevice> state = handle->state;
        *device = handle.release();
        // Must follow the write to *device, so that a callback running at once finds the host's
        // variable already set.
        state->startDelivering();
        return TAVIM_OK;
    } catch (const std::bad_alloc&) {
        return failWith(TAVIM_E_MEMORY, std::string(address) + ": out of memory");
    } catch (...) {
        // Shares its code with the out-of-memory case above; only the text tells the two apart.
        return failWith(TAVIM_E_MEMORY, std::string(address) + ": the open failed inside the library");
    }
}

// Ends the device and frees the handle, so the pointer must not be used afterwards, whereas
// tavim_shutdown leaves it valid.
TAVIM_API int tavim_close(tavim_device* device) {
    if (device == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_close: device is NULL");
    // An exception from close is swallowed so that the delete below is still reached.
    try {
        device->state->close();
    } catch (...) {
    }
    // Drops only the handle's reference to the state. A send or request still leaving on another
    // thread holds its own shared_ptr, and the state goes with the last of them.
    delete device;
    return TAVIM_OK;
}

// Closes the device but keeps the handle, so its error text and statistics can still be asked for.
// The host still has to call tavim_close to free it.
TAVIM_API int tavim_shutdown(tavim_device* device) {
    if (device == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_shutdown: device is NULL");
    try {
        device->state->close();
    } catch (...) {
    }
    return TAVIM_OK;
}

// NULL gives an empty string and records no failure, so the result can be printed without a check.
TAVIM_API const char* tavim_address(const tavim_device* device) {
    return device == nullptr ? "" : device->state->address().c_str();
}

// Comes from the device's state, not from the calling thread's buffer that tavim_last_error reads.
TAVIM_API const char* tavim_device_error(const tavim_device* device) {
    return device == nullptr ? "" : device->state->errorText();
}

TAVIM_API int tavim_stats(const tavim_device* device, tavim_device_stats* stats) {
    if (device == nullptr || stats == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_stats: device or stats is NULL");
    device->state->stats(*stats);
    return TAVIM_OK;
}

TAVIM_API int tavim_send(tavim_device* device, const uint8_t* bytes, int length) {
    if (device == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_send: device is NULL");
    // NULL bytes are accepted when length is 0; such an empty send goes on to the state, which
    // decides its result.
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_send: no bytes, or a negative length");
    }
    try {
        return sendThrough(device, bytes, length);
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_send: out of memory");
    }
}

// Parses the whole text before sending, so a refused text such as "1B4" sends nothing, not even
// its first byte.
TAVIM_API int tavim_send_hex(tavim_device* device, const char* hex) {
    if (device == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_send_hex: device is NULL");
    if (hex == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_send_hex: text is NULL");
    try {
        std::vector<uint8_t> bytes;
        std::string why;
        if (!parseHex(hex, bytes, why)) return failWith(TAVIM_E_ARGUMENT, "tavim_send_hex: " + why);
        return sendThrough(device, bytes.data(), static_cast<int>(bytes.size()));
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_send_hex: out of memory");
    }
}

TAVIM_API int tavim_send_message(tavim_device* device, const TAVIMMessageRecord* message) {
    if (device == nullptr) return failWith(TAVIM_E_ARGUMENT, "tavim_send_message: device is NULL");
    // Stricter than tavim_send: a length of 0 is refused here.
    if (message == nullptr || message->messageBytes == nullptr || message->messageLength < 1) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_send_message: no message bytes");
    }
    try {
        // Only the bytes and their length are used; the record's type is neither checked nor sent
        // separately.
        return sendThrough(device, message->messageBytes, message->messageLength);
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_send_message: out of memory");
    }
}

TAVIM_API int tavim_request(tavim_device* device, const TAVIMMessageRecord* request, int timeout_ms,
                            TAVIMMessageRecord** response) {
    // Cleared ahead of the argument checks, so each refusal below leaves NULL in *response when
    // the host passed a place for it.
    if (response != nullptr) *response = nullptr;
    if (device == nullptr || request == nullptr || response == nullptr) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_request: device, request or response is NULL");
    }
    // Safe to read the record, as NULL was refused just above. Only the type TAVIM_MESSAGE_REQUEST
    // passes, since the call goes on to wait for a matching response.
    if (request->messageType != TAVIM_MESSAGE_REQUEST || request->messageBytes == nullptr ||
        request->messageLength < 1) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_request: the record is not a request (type " +
                                              std::to_string(request->messageType) + ") or has no message bytes");
    }
    try {
        // A close on another thread ends the wait and may free the handle
        // before this call has left the state.
        const std::shared_ptr<tavim::HandleDevice> state = device->state;
        std::string why;
        // timeout_ms is passed on unchecked, so its special values are up to the state.
        const int result = state->request(*request, timeout_ms, response, &why);
        return result == TAVIM_OK ? TAVIM_OK : failWith(result, std::move(why));
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_request: out of memory");
    }
}

// Has no way to report a failure, so NULL is ignored and exceptions are dropped.
TAVIM_API void tavim_debug_output(const char* text) {
    if (text == nullptr) return;
    try {
        tavim::platform::debugOutput(text);
    } catch (...) {
    }
}

// The pull side of a device in queue mode. The checks run from the pointers to the mode, so the
// state is asked only once device is known not to be NULL.
TAVIM_API int tavim_receive(tavim_device* device, int timeout_ms, uint8_t* buffer, int capacity, int* length) {
    if (device == nullptr || length == nullptr) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_receive: device or length is NULL");
    }
    // A NULL buffer is allowed with a capacity of 0, which lets a call without room reach the
    // state.
    if (capacity < 0 || (buffer == nullptr && capacity > 0)) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_receive: no buffer, or a negative capacity");
    }
    if (!device->state->queueMode()) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_receive: the device was opened with callbacks");
    }
    try {
        std::string why;
        const int result = device->state->receive(timeout_ms, buffer, capacity, length, &why);
        return result == TAVIM_OK ? TAVIM_OK : failWith(result, std::move(why));
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_receive: out of memory");
    }
}

// Returns a system handle, not a result code, so each failure gives -1 and the code passed to
// failWith is dropped; the host finds the reason through tavim_last_error.
TAVIM_API intptr_t tavim_wait_handle(tavim_device* device) {
    if (device == nullptr) {
        failWith(TAVIM_E_ARGUMENT, "tavim_wait_handle: device is NULL");
        return -1;
    }
    if (!device->state->queueMode()) {
        failWith(TAVIM_E_ARGUMENT, "tavim_wait_handle: the device was opened with callbacks");
        return -1;
    }
    try {
        std::string why;
        const tavim::platform::WaitSignal* signal = device->state->waitSignal(&why);
        if (signal == nullptr) {
            failWith(TAVIM_E_MEMORY, std::move(why));
            return -1;
        }
        return signal->handle();
    } catch (...) {
        failWith(TAVIM_E_MEMORY, "tavim_wait_handle: out of memory");
        return -1;
    }
}

// Returns the index of a ready device, or an error code. One NULL entry or one device opened with
// callbacks refuses the whole call before any waiting.
TAVIM_API int tavim_wait_any(tavim_device* const* devices, int count, int timeout_ms) {
    if (devices == nullptr || count <= 0) {
        return failWith(TAVIM_E_ARGUMENT, "tavim_wait_any: no devices, or a count below 1");
    }
    try {
        // count is at least 1 here, so the cast cannot wrap a negative number into a huge size.
        std::vector<const tavim::platform::WaitSignal*> signals(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (devices[i] == nullptr) {
                return failWith(TAVIM_E_ARGUMENT, "tavim_wait_any: devices[" + std::to_string(i) + "] is NULL");
            }
            if (!devices[i]->state->queueMode()) {
                return failWith(TAVIM_E_ARGUMENT,
                                "tavim_wait_any: devices[" + std::to_string(i) + "] was opened with callbacks");
            }
            std::string why;
            // signals[i] belongs to devices[i], so an index from waitAny can be returned to the
            // host unchanged.
            signals[i] = devices[i]->state->waitSignal(&why);
            if (signals[i] == nullptr) return failWith(TAVIM_E_MEMORY, std::move(why));
        }
        const int ready = tavim::platform::WaitSignal::waitAny(signals.data(), count, timeout_ms);
        if (ready >= 0) return ready;
        // Only this negative result means that time ran out; the others are reported as a failed
        // wait.
        if (ready == tavim::platform::WaitSignal::kTimedOut) {
            return failWith(TAVIM_E_TIMEOUT, "tavim_wait_any: nothing came within " + std::to_string(timeout_ms) + " ms");
        }
        return failWith(TAVIM_E_MEMORY, "tavim_wait_any: the system's wait failed");
    } catch (...) {
        return failWith(TAVIM_E_MEMORY, "tavim_wait_any: out of memory");
    }
}

}  // extern "C"

// tavim::device: an open device with its handlers and options.
// Part of <tavim/tavim.hpp>; include that.
#ifndef TAVIM_CPP_DEVICE_HPP
#define TAVIM_CPP_DEVICE_HPP

#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tavim/cpp/callback_context.hpp>
#include <tavim/cpp/error.hpp>
#include <tavim/cpp/message.hpp>
#include <tavim/cpp/span.hpp>

namespace tavim {

/** What a device tells its host; any member may be empty. Each runs on the
 * device's delivery thread (or, with options::inline_callbacks, its reader
 * thread), one at a time, in arrival order, as tavim_events say. A handler
 * may capture what it likes and may call into its own device, close
 * included. An exception a handler throws ends that call only: it is
 * reported on the library's debug output (tavim_debug_output) and the
 * device goes on. */
struct handlers {
    /** Each delivery of received bytes, borrowed for the call. */
    std::function<void(bytes_view)> data;
    /** After data, the same delivery when it parses as a message. */
    std::function<void(const tavim::message&)> message;
    /** Once, when the link ends other than by close; the code is errc::closed. */
    std::function<void(std::error_code)> lost;
    /** Once per recovery of a device opened with options::reconnect: the
     * link is up again, after lost and before any delivery from the new
     * link (tavim_events' restored). */
    std::function<void()> restored;

    /** True when no member is set: the device opens in queue mode. */
    bool empty() const noexcept { return !data && !message && !lost && !restored; }
};

/** How a device is opened beyond its address: every member of
 * tavim_open_options; what is left unset keeps the library's default. The
 * library checks the ranges (see devices.h): a value out of range is
 * errc::argument, and the error's text names the member. */
struct options {
    bool inline_callbacks = false; /**< TAVIM_OPEN_INLINE: handlers run on the reader thread */
    bool reconnect = false;        /**< TAVIM_OPEN_RECONNECT: the library opens the address again after a loss */
    std::optional<std::chrono::milliseconds> connect_timeout; /**< connect_timeout_ms: TCP/IP connect limit */
    std::optional<std::chrono::milliseconds> send_timeout;    /**< send_timeout_ms: a send without progress fails after this */
    std::optional<std::chrono::milliseconds> idle;            /**< idle_ms: TCP/IP framing idle time */
    std::optional<int> queue_deliveries;                      /**< the delivery queue's bound in deliveries */
    std::optional<int> queue_bytes;                           /**< the delivery queue's bound in bytes */
    std::optional<std::chrono::milliseconds> reconnect_max;   /**< reconnect_max_ms: the longest wait between two tries */
    std::optional<std::chrono::milliseconds> keepalive;       /**< keepalive_ms: TCP/IP dead-peer check, 0 off */
    std::optional<std::chrono::microseconds> spin;            /**< spin_us: a delivery wait polls this long before it sleeps, 0 never */
};

/** An open device (tavim_device). Move-only; the destructor closes it.
 * The handlers live on the heap, so a move leaves them where the library's
 * threads find them. A default-constructed or moved-from device is empty:
 * every call but close() and bool on it throws errc::argument.
 * Several threads may use one device at once (a receive or request blocked
 * on one thread ends with errc::closed when another closes it), but its
 * close, move or destruction must not start while another thread is about
 * to begin a call on it. */
class device {
public:
    device() noexcept = default;
    ~device() { close(); }
    device(device&& other) noexcept : handle_(other.handle_.exchange(nullptr)), context_(std::move(other.context_)) {}
    device& operator=(device&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_.exchange(nullptr);
            context_ = std::move(other.context_);
        }
        return *this;
    }
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    /** Opens the device at address (see tavim_open). Without handlers the
     * device is in queue mode (receive, wait_handle). Throws tavim::error. */
    static device open(const std::string& address, handlers h = {}, const options& o = {}) {
        device d;
        detail::check(d.open_impl(address, std::move(h), &o));
        return d;
    }
    /** The same without throwing: on failure ec is set (tavim::last_error()
     * tells why) and the device is empty. */
    static device open(const std::string& address, std::error_code& ec) noexcept {
        return open(address, handlers{}, options{}, ec);
    }
    static device open(const std::string& address, handlers h, std::error_code& ec) noexcept {
        return open(address, std::move(h), options{}, ec);
    }
    static device open(const std::string& address, handlers h, const options& o, std::error_code& ec) noexcept {
        device d;
        int result = TAVIM_E_MEMORY;
        try {
            result = d.open_impl(address, std::move(h), &o);
        } catch (...) {
        }
        ec = detail::code_of(result);
        if (ec) d.close();
        return d;
    }

    /** Sends bytes (tavim_send). Throws tavim::error. */
    void send(bytes_view bytes) {
        detail::check(tavim_send(native(), bytes.data(), static_cast<int>(bytes.size())));
    }
    void send(std::initializer_list<std::uint8_t> bytes) { send(bytes_view(bytes.begin(), bytes.size())); }
    /** Sends hex text as bytes (tavim_send_hex). Throws tavim::error. */
    void send_hex(std::string_view hex) { detail::check(tavim_send_hex(native(), std::string(hex).c_str())); }
    /** Sends m.bytes, or, where they are empty, the message built from its
     * numbers and payload. Throws tavim::error. */
    void send(const message& m) {
        if (!m.bytes.empty()) return send(bytes_view(m.bytes.data(), m.bytes.size()));
        TAVIMMessageRecord* built = CreateTAVIMMessage(m.type, m.c1, m.c2, m.tag, m.payload.data(),
                                                       static_cast<std::int32_t>(m.payload.size()));
        if (built == nullptr) throw std::bad_alloc();
        const std::unique_ptr<TAVIMMessageRecord, void (*)(TAVIMMessageRecord*)> owned(built, &ReleaseTAVIMMessage);
        detail::check(tavim_send_message(native(), built));
    }

    /** Queue mode: the next delivery, waiting up to timeout (negative: no
     * limit); std::nullopt when none came in time. Throws tavim::error,
     * errc::closed once the link is lost and the queue is empty. */
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) {
        std::vector<std::uint8_t> bytes(4096);
        const int limit = clamp(timeout);
        for (;;) {
            int length = 0;
            const int result = tavim_receive(native(), limit, bytes.data(), static_cast<int>(bytes.size()), &length);
            if (result == TAVIM_OK) {
                bytes.resize(static_cast<std::size_t>(length));
                return bytes;
            }
            if (result == TAVIM_E_TIMEOUT) return std::nullopt;
            if (result != TAVIM_E_TOO_LARGE) detail::check(result);
            bytes.resize(static_cast<std::size_t>(length));  // stays queued: take it with room for it
        }
    }

    /** Sends a request (C1, C2, a C4 payload) and waits up to timeout for its
     * response (tavim_request): the response's message. Throws tavim::error,
     * errc::timeout when none came in time. */
    message request(int c1, int c2, bytes_view payload, std::chrono::milliseconds timeout) {
        const message ask = message::request(c1, c2, payload);
        TAVIMMessageRecord record{};
        record.messageType = ask.type;
        record.headerC1 = ask.c1;
        record.headerC2 = ask.c2;
        record.messageBytes = const_cast<std::uint8_t*>(ask.bytes.data());  // read only
        record.messageLength = static_cast<std::int32_t>(ask.bytes.size());
        TAVIMMessageRecord* answer = nullptr;
        detail::check(tavim_request(native(), &record, clamp(timeout), &answer));
        const std::unique_ptr<TAVIMMessageRecord, void (*)(TAVIMMessageRecord*)> owned(answer, &ReleaseTAVIMMessage);
        return message::from_record(*answer);
    }
    message request(int c1, int c2, std::initializer_list<std::uint8_t> payload, std::chrono::milliseconds timeout) {
        return request(c1, c2, bytes_view(payload.begin(), payload.size()), timeout);
    }

    /** The address the device was opened with (tavim_address). */
    std::string address() const { return tavim_address(native()); }

    /** Queue mode: the handle for an event loop (tavim_wait_handle): on POSIX
     * a file descriptor readable while a delivery or the loss waits, on
     * Windows an event HANDLE. The device owns it; stop waiting on it before
     * close. Throws tavim::error. */
    std::intptr_t wait_handle() {
        const std::intptr_t h = tavim_wait_handle(native());
        if (h == -1) throw error(context_ ? TAVIM_E_ARGUMENT : TAVIM_E_MEMORY, tavim_last_error());
        return h;
    }

    /** Closes the device (tavim_close); an empty device stays as it is. Also
     * from inside one of its own handlers. */
    void close() noexcept {
        if (tavim_device* open = handle_.exchange(nullptr)) tavim_close(open);
        detail::release_context(context_);
    }

    /** True while the device is open. */
    explicit operator bool() const noexcept { return handle_.load() != nullptr; }
    /** The C handle, for the functions of devices.h; still this object's. */
    tavim_device* native_handle() const noexcept { return handle_.load(); }

private:
    struct context final : detail::callback_context {
        handlers h;
    };

    tavim_device* native() const {
        tavim_device* const open = handle_.load();
        if (open == nullptr) throw error(TAVIM_E_ARGUMENT, "tavim::device: the device is not open");
        return open;
    }
    static int clamp(std::chrono::milliseconds timeout) noexcept {
        if (timeout.count() < 0) return -1;
        return timeout.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeout.count());
    }
    static int clamp(std::chrono::microseconds span) noexcept {
        if (span.count() < 0) return -1;
        return span.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(span.count());
    }

    int open_impl(const std::string& address, handlers h, const options* o) {
        tavim_open_options settings;
        tavim_open_options_init(&settings);
        if (o != nullptr) {
            if (o->inline_callbacks) settings.flags |= TAVIM_OPEN_INLINE;
            if (o->reconnect) settings.flags |= TAVIM_OPEN_RECONNECT;
            if (o->connect_timeout) settings.connect_timeout_ms = clamp(*o->connect_timeout);
            if (o->send_timeout) settings.send_timeout_ms = clamp(*o->send_timeout);
            if (o->idle) settings.idle_ms = clamp(*o->idle);
            if (o->queue_deliveries) settings.queue_deliveries = *o->queue_deliveries;
            if (o->queue_bytes) settings.queue_bytes = *o->queue_bytes;
            if (o->reconnect_max) settings.reconnect_max_ms = clamp(*o->reconnect_max);
            if (o->keepalive) settings.keepalive_ms = clamp(*o->keepalive);
            if (o->spin) settings.spin_us = clamp(*o->spin);
        }
        tavim_device* opened = nullptr;
        if (h.empty()) {
            const int result = tavim_open_ex(address.c_str(), &settings, nullptr, nullptr, &opened);
            handle_ = opened;
            return result;
        }
        context_ = std::make_unique<context>();
        context_->h = std::move(h);
        tavim_events events{};
        if (context_->h.data) events.data = &on_data;
        if (context_->h.message) events.message = &on_message;
        if (context_->h.lost) events.lost = &on_lost;
        if (context_->h.restored) events.restored = &on_restored;
        const int result = tavim_open_ex(address.c_str(), &settings, &events, context_.get(), &opened);
        handle_ = opened;
        if (result != TAVIM_OK) context_.reset();
        return result;
    }

    static void on_data(tavim_device*, const std::uint8_t* bytes, int length, void* user) {
        context* c = static_cast<context*>(user);
        const detail::callback_scope scope(c);
        try {
            c->h.data(bytes_view(bytes, static_cast<std::size_t>(length)));
        } catch (...) {
            detail::report_exception("data");
        }
    }
    static void on_message(tavim_device*, const TAVIMMessageRecord* record, void* user) {
        context* c = static_cast<context*>(user);
        const detail::callback_scope scope(c);
        try {
            c->h.message(message::from_record(*record));
        } catch (...) {
            detail::report_exception("message");
        }
    }
    static void on_lost(tavim_device*, int code, void* user) {
        context* c = static_cast<context*>(user);
        const detail::callback_scope scope(c);
        try {
            c->h.lost(std::error_code(code, category()));
        } catch (...) {
            detail::report_exception("lost");
        }
    }

    static void on_restored(tavim_device*, void* user) {
        context* c = static_cast<context*>(user);
        const detail::callback_scope scope(c);
        try {
            c->h.restored();
        } catch (...) {
            detail::report_exception("restored");
        }
    }

    std::atomic<tavim_device*> handle_{nullptr};  // a close may meet a blocked call on another thread
    std::unique_ptr<context> context_;  // the handlers, where the library's threads find them
};

}  // namespace tavim

#endif /* TAVIM_CPP_DEVICE_HPP */

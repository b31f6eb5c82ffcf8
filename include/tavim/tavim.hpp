/*
 * TAVIM for C++: the handle interface of <tavim/devices.h> with owned
 * messages, exceptions (or std::error_code), RAII handles and lambdas.
 * Header-only, C++17 and later; it links against the TAVIM library alone
 * (find_package(TAVIM), target TAVIM::TAVIM).
 *
 *   tavim::device device = tavim::device::open("IP://127.0.0.1:26000");
 *   tavim::message answer = device.request(0x01, 0x10, {}, std::chrono::seconds(2));
 *   while (auto bytes = device.receive(std::chrono::milliseconds(100))) { ... }
 *
 * Failures throw tavim::error (a std::system_error whose code is a
 * tavim::errc and whose what() carries the library's text of the cause);
 * the functions that end in a std::error_code& do not throw. Each call is
 * as thread-safe as the C function it makes.
 */
#ifndef TAVIM_TAVIM_HPP
#define TAVIM_TAVIM_HPP

#include <tavim/devices.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#endif
#endif

namespace tavim {

/* ------------------------------------------------------------------------
 * Byte views
 * ------------------------------------------------------------------------ */

#if defined(__cpp_lib_span)
/** A view of contiguous elements: std::span where the compiler has it. */
template <class T>
using span = std::span<T>;
#else
/** A view of contiguous elements, for compilers without std::span: a
 * pointer and a count, made from any container with data() and size(). */
template <class T>
class span {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using iterator = T*;

    constexpr span() noexcept = default;
    constexpr span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class Container,
              class = std::enable_if_t<std::is_convertible_v<decltype(std::declval<Container&>().data()), T*>>>
    constexpr span(Container& c) noexcept : data_(c.data()), size_(c.size()) {}
    template <class Container,
              class = std::enable_if_t<std::is_convertible_v<decltype(std::declval<const Container&>().data()), T*>>>
    constexpr span(const Container& c) noexcept : data_(c.data()), size_(c.size()) {}
    template <std::size_t N>
    constexpr span(T (&array)[N]) noexcept : data_(array), size_(N) {}

    constexpr T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};
#endif

/** Received bytes, borrowed for a call. */
using bytes_view = span<const std::uint8_t>;

/* ------------------------------------------------------------------------
 * Errors
 * ------------------------------------------------------------------------ */

/** One value per TAVIM_E_ code, with the same numbers. */
enum class errc {
    argument = TAVIM_E_ARGUMENT,         /**< a NULL or unusable argument */
    no_transport = TAVIM_E_NO_TRANSPORT, /**< no transport or connection module accepts the address */
    not_found = TAVIM_E_NOT_FOUND,       /**< no such port or device */
    busy = TAVIM_E_BUSY,                 /**< the port or device is in use elsewhere */
    access = TAVIM_E_ACCESS,             /**< permission denied */
    settings = TAVIM_E_SETTINGS,         /**< the port refused its settings */
    refused = TAVIM_E_REFUSED,           /**< the peer refused the connection, or dropped it at once */
    timeout = TAVIM_E_TIMEOUT,           /**< the time limit ran out */
    closed = TAVIM_E_CLOSED,             /**< the device was closed, or its link is lost */
    send = TAVIM_E_SEND,                 /**< the transport's send failed */
    too_large = TAVIM_E_TOO_LARGE,       /**< more than the buffer, report or frame holds */
    memory = TAVIM_E_MEMORY              /**< out of memory or threads */
};

namespace detail {
class category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "tavim"; }
    std::string message(int code) const override {
        switch (code) {
        case TAVIM_E_ARGUMENT: return "invalid argument";
        case TAVIM_E_NO_TRANSPORT: return "no transport accepts the address";
        case TAVIM_E_NOT_FOUND: return "no such port or device";
        case TAVIM_E_BUSY: return "port or device in use";
        case TAVIM_E_ACCESS: return "permission denied";
        case TAVIM_E_SETTINGS: return "port refused its settings";
        case TAVIM_E_REFUSED: return "connection refused";
        case TAVIM_E_TIMEOUT: return "timed out";
        case TAVIM_E_CLOSED: return "device closed or link lost";
        case TAVIM_E_SEND: return "send failed";
        case TAVIM_E_TOO_LARGE: return "too large";
        case TAVIM_E_MEMORY: return "out of memory";
        default: return tavim_error_name(code);
        }
    }
    // So a host can compare with the portable conditions: ec == std::errc::timed_out.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case TAVIM_E_ARGUMENT: return std::errc::invalid_argument;
        case TAVIM_E_NOT_FOUND: return std::errc::no_such_device;
        case TAVIM_E_BUSY: return std::errc::device_or_resource_busy;
        case TAVIM_E_ACCESS: return std::errc::permission_denied;
        case TAVIM_E_REFUSED: return std::errc::connection_refused;
        case TAVIM_E_TIMEOUT: return std::errc::timed_out;
        case TAVIM_E_CLOSED: return std::errc::connection_aborted;
        case TAVIM_E_TOO_LARGE: return std::errc::message_size;
        case TAVIM_E_MEMORY: return std::errc::not_enough_memory;
        default: return std::error_condition(code, *this);
        }
    }
};
}  // namespace detail

/** The category of tavim::errc: name() "tavim"; its codes compare equal to
 * the matching std::errc conditions (timeout to std::errc::timed_out, ...). */
inline const std::error_category& category() noexcept {
    static const detail::category_impl instance;
    return instance;
}

/** A std::error_code of category() for e. */
inline std::error_code make_error_code(errc e) noexcept { return std::error_code(static_cast<int>(e), category()); }

/** What every throwing call here throws: code() is a tavim::errc, what()
 * carries tavim_last_error's text, read on the failing call's thread right
 * after the call. */
class error : public std::system_error {
public:
    error(int code, const std::string& text) : std::system_error(std::error_code(code, category()), text) {}
    /** The code as the C interface gives it (TAVIM_E_...). */
    int tavim_code() const noexcept { return code().value(); }
};

/** tavim_last_error as a string: the cause of the last failure on this
 * thread, for the calls that report it through a std::error_code. */
inline std::string last_error() { return tavim_last_error(); }

namespace detail {
inline void check(int result) {
    if (result < 0) throw error(result, tavim_last_error());
}
inline std::error_code code_of(int result) noexcept {
    return result < 0 ? std::error_code(result, category()) : std::error_code();
}

// Reports an exception a handler threw on the library's debug output: it
// cannot go on through the C library's thread.
inline void report_exception(const char* handler) noexcept {
    std::string line = "tavim.hpp: the ";
    try {
        line += handler;
        line += " handler threw ";
        try {
            throw;
        } catch (const std::exception& e) {
            line += "an exception: ";
            line += e.what();
        } catch (...) {
            line += "an exception that is not a std::exception";
        }
        tavim_debug_output(line.c_str());
    } catch (...) {
        tavim_debug_output("tavim.hpp: a handler threw an exception");
    }
}

// The innermost handler context whose call runs on this thread. A handler
// that closes (or drops) its own device or watch frees the owner's share;
// the context then goes when that call returns.
struct callback_context {
    bool orphaned = false;
    callback_context* outer = nullptr;
    virtual ~callback_context() = default;
};
inline callback_context*& current_callback() noexcept {
    static thread_local callback_context* current = nullptr;
    return current;
}
class callback_scope {
public:
    explicit callback_scope(callback_context* c) noexcept : context_(c) {
        c->outer = current_callback();
        current_callback() = c;
    }
    ~callback_scope() {
        current_callback() = context_->outer;
        if (context_->orphaned) delete context_;
    }
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;

private:
    callback_context* const context_;
};
// Gives up the owner's context: at once, or, inside one of its own calls,
// when that call returns.
template <class Context>
void release_context(std::unique_ptr<Context>& owned) noexcept {
    if (!owned) return;
    for (callback_context* c = current_callback(); c != nullptr; c = c->outer) {
        if (c == owned.get()) {
            owned.release()->orphaned = true;
            return;
        }
    }
    owned.reset();
}
}  // namespace detail

/* ------------------------------------------------------------------------
 * Messages
 * ------------------------------------------------------------------------ */

/** A TAVIM message with its own copies of the payload and the bytes. */
struct message {
    int type = 0;                     /**< C0: 1 request, 2 response, 3 notification */
    int c1 = 0;                       /**< C1 */
    int c2 = 0;                       /**< C2 */
    int c3 = 0;                       /**< C3 */
    int tag = TAVIM_TAG_PAYLOAD;      /**< the payload element's tag (0xC4, or 0xE0 for a constructed one) */
    std::vector<std::uint8_t> payload; /**< the payload; empty when there is none */
    std::vector<std::uint8_t> bytes;   /**< the whole message as it goes over the link */

    /** A copy of a record of TAVIM.h (the record stays its owner's). */
    static message from_record(const TAVIMMessageRecord& r) {
        message m;
        m.type = r.messageType;
        m.c1 = r.headerC1;
        m.c2 = r.headerC2;
        m.c3 = r.headerC3;
        m.tag = r.dataTag;
        if (r.data != nullptr && r.dataLength > 0) m.payload.assign(r.data, r.data + r.dataLength);
        if (r.messageBytes != nullptr && r.messageLength > 0) {
            m.bytes.assign(r.messageBytes, r.messageBytes + r.messageLength);
        }
        return m;
    }

    /** A request (type 1) with C1, C2 and a C4 payload (none when empty).
     * Throws std::bad_alloc when memory runs out. */
    static message request(int c1, int c2, bytes_view payload = {}) {
        return adopt(CreateTAVIMRequestMessage(c1, c2, TAVIM_TAG_PAYLOAD, payload.data(),
                                               static_cast<std::int32_t>(payload.size())));
    }
    static message request(int c1, int c2, std::initializer_list<std::uint8_t> payload) {
        return request(c1, c2, bytes_view(payload.begin(), payload.size()));
    }

    /** Parses bytes as CreateTAVIMMessageFromBytes does (never fails on
     * content). Throws std::bad_alloc when memory runs out. */
    static message parse(bytes_view bytes) {
        return adopt(CreateTAVIMMessageFromBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    }

private:
    static message adopt(TAVIMMessageRecord* r) {
        if (r == nullptr) throw std::bad_alloc();
        const std::unique_ptr<TAVIMMessageRecord, void (*)(TAVIMMessageRecord*)> owned(r, &ReleaseTAVIMMessage);
        return from_record(*r);
    }
};

/* ------------------------------------------------------------------------
 * Devices
 * ------------------------------------------------------------------------ */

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
    /** When a lost link is back. This version of the library does not
     * restore links and never calls it. */
    std::function<void()> restored;

    /** True when no member is set: the device opens in queue mode. */
    bool empty() const noexcept { return !data && !message && !lost && !restored; }
};

/** How a device is opened beyond its address (tavim_open_options); what is
 * left unset keeps the library's default. */
struct options {
    bool inline_callbacks = false; /**< TAVIM_OPEN_INLINE: handlers run on the reader thread */
    std::optional<std::chrono::milliseconds> connect_timeout; /**< TCP/IP connect limit */
    std::optional<std::chrono::milliseconds> send_timeout;    /**< a send without progress fails after this */
    std::optional<std::chrono::milliseconds> idle;            /**< TCP/IP framing idle time */
    std::optional<int> queue_deliveries;                      /**< the delivery queue's bound in deliveries */
    std::optional<int> queue_bytes;                           /**< the delivery queue's bound in bytes */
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

    int open_impl(const std::string& address, handlers h, const options* o) {
        tavim_open_options settings;
        tavim_open_options_init(&settings);
        if (o != nullptr) {
            if (o->inline_callbacks) settings.flags |= TAVIM_OPEN_INLINE;
            if (o->connect_timeout) settings.connect_timeout_ms = clamp(*o->connect_timeout);
            if (o->send_timeout) settings.send_timeout_ms = clamp(*o->send_timeout);
            if (o->idle) settings.idle_ms = clamp(*o->idle);
            if (o->queue_deliveries) settings.queue_deliveries = *o->queue_deliveries;
            if (o->queue_bytes) settings.queue_bytes = *o->queue_bytes;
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

    std::atomic<tavim_device*> handle_{nullptr};  // a close may meet a blocked call on another thread
    std::unique_ptr<context> context_;  // the handlers, where the library's threads find them
};

/* ------------------------------------------------------------------------
 * Listing and watching the attached devices
 * ------------------------------------------------------------------------ */

/** One attached device (tavim_device_info), with its own texts. */
struct device_info {
    int type = 0;                   /**< TAVIM_CONNECTION_USB or TAVIM_CONNECTION_SERIAL */
    std::string address;            /**< opens the device with device::open */
    std::string path;               /**< the system's device path */
    std::string serial_number;      /**< "" when the platform cannot tell */
    std::string manufacturer;       /**< "" when the platform cannot tell */
    std::string product;            /**< "" when the platform cannot tell */
    std::uint16_t vendor_id = 0;    /**< 0 when the platform cannot tell */
    std::uint16_t product_id = 0;   /**< 0 when the platform cannot tell */

    /** A copy of the C entry. */
    static device_info from(const tavim_device_info& d) {
        device_info i;
        i.type = d.type;
        i.address = d.address != nullptr ? d.address : "";
        i.path = d.path != nullptr ? d.path : "";
        i.serial_number = d.serial_number != nullptr ? d.serial_number : "";
        i.manufacturer = d.manufacturer != nullptr ? d.manufacturer : "";
        i.product = d.product != nullptr ? d.product : "";
        i.vendor_id = d.vendor_id;
        i.product_id = d.product_id;
        return i;
    }
};

/** The attached devices of type TAVIM_CONNECTION_USB or
 * TAVIM_CONNECTION_SERIAL (tavim_list). Throws tavim::error. */
inline std::vector<device_info> list(int type) {
    tavim_device_info* entries = nullptr;
    int count = 0;
    detail::check(tavim_list(type, &entries, &count));
    const std::unique_ptr<tavim_device_info, void (*)(tavim_device_info*)> owned(entries, &tavim_free_list);
    std::vector<device_info> devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) devices.push_back(device_info::from(entries[i]));
    return devices;
}

/** A running watch over the attached devices of one type (tavim_watch):
 * callback(device, arrived) on the watch's own thread for each arrival
 * (arrived true) and removal (false). Move-only; the destructor stops it.
 * The callback may stop or drop its own watch; an exception it throws is
 * reported on the library's debug output and the watch goes on. */
class watch {
public:
    using callback = std::function<void(const device_info&, bool arrived)>;

    watch() noexcept = default;
    /** Starts the watch; with enumerate the devices attached now come first,
     * as arrivals. Throws tavim::error. */
    watch(int type, callback on_change, bool enumerate = true) {
        context_ = std::make_unique<context>();
        context_->on_change = std::move(on_change);
        const int result = tavim_watch_start(type, enumerate ? TAVIM_WATCH_ENUMERATE : 0, &on_event,
                                             context_.get(), &handle_);
        if (result != TAVIM_OK) {
            context_.reset();
            detail::check(result);
        }
    }
    ~watch() { stop(); }
    watch(watch&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), context_(std::move(other.context_)) {}
    watch& operator=(watch&& other) noexcept {
        if (this != &other) {
            stop();
            handle_ = std::exchange(other.handle_, nullptr);
            context_ = std::move(other.context_);
        }
        return *this;
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

    /** Ends the watch (tavim_watch_stop): no callback runs once it returns. */
    void stop() noexcept {
        if (handle_ != nullptr) tavim_watch_stop(std::exchange(handle_, nullptr));
        detail::release_context(context_);
    }
    /** True while the watch runs. */
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    struct context final : detail::callback_context {
        callback on_change;
    };
    static int on_event(const tavim_device_info* d, int event, void* user) {
        context* c = static_cast<context*>(user);
        const detail::callback_scope scope(c);
        try {
            if (c->on_change) c->on_change(device_info::from(*d), event == TAVIM_DEVICE_ARRIVED);
        } catch (...) {
            detail::report_exception("watch");
        }
        return 0;
    }

    tavim_watch* handle_ = nullptr;
    std::unique_ptr<context> context_;
};

}  // namespace tavim

namespace std {
template <>
struct is_error_code_enum<tavim::errc> : true_type {};
}  // namespace std

#endif /* TAVIM_TAVIM_HPP */

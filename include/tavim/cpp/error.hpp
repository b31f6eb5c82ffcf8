// Errors of the C++ interface: tavim::errc, its category and tavim::error.
// Part of <tavim/tavim.hpp>; include that.
#ifndef TAVIM_CPP_ERROR_HPP
#define TAVIM_CPP_ERROR_HPP

#include <tavim/devices.h>

#include <string>
#include <system_error>

namespace tavim {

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
}  // namespace detail

}  // namespace tavim

namespace std {
template <>
struct is_error_code_enum<tavim::errc> : true_type {};
}  // namespace std

#endif /* TAVIM_CPP_ERROR_HPP */

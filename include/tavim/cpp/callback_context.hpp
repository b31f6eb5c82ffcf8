// How the C++ handlers run: what they throw is reported, and their state stays
// while a handler closes its own device or watch.
// Part of <tavim/tavim.hpp>; include that.
#ifndef TAVIM_CPP_CALLBACK_CONTEXT_HPP
#define TAVIM_CPP_CALLBACK_CONTEXT_HPP

#include <tavim/devices.h>

#include <exception>
#include <memory>
#include <string>

namespace tavim {
namespace detail {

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
}  // namespace tavim

#endif /* TAVIM_CPP_CALLBACK_CONTEXT_HPP */

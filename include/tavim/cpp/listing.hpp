// Listing and watching the attached devices: tavim::list, tavim::watch.
// Part of <tavim/tavim.hpp>; include that.
#ifndef TAVIM_CPP_LISTING_HPP
#define TAVIM_CPP_LISTING_HPP

#include <tavim/devices.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavim/cpp/callback_context.hpp>
#include <tavim/cpp/error.hpp>

namespace tavim {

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

#endif /* TAVIM_CPP_LISTING_HPP */

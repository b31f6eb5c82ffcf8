#pragma once
// What the configfs USB gadgets of the kernel tests share: the gadget's
// folder with the device's ids and strings, one function in one
// configuration, binding to a UDC, and taking all of it down again. The
// gadget types (AcmGadget, UsbGadget) add their function's own attributes
// and their device-side ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavim::kernel {

// Writes text to a sysfs or configfs file in one write; false when it fails.
bool writeSysFile(const std::string& path, const std::string& text);
// The first line of a file, or "".
std::string readFirstLine(const std::string& path);

struct GadgetIds {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::optional<uint16_t> bcdDevice;  // none: the kernel's own
    std::string serial;
    std::string manufacturer;
    std::string productName;
    std::string configuration;  // the configuration's name
};

class ConfigfsGadget {
public:
    // name: the folder under /sys/kernel/config/usb_gadget; function: the
    // function's folder name, as "acm.usb0".
    ConfigfsGadget(std::string name, std::string function);
    ~ConfigfsGadget();  // unbinds and removes what make made
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // Makes the gadget with ids, has attributes write the function's own
    // (given the function's folder), then links the function into the
    // configuration. False, with *error set, when any step fails.
    bool make(const GadgetIds& ids, const std::function<bool(const std::string&)>& attributes, std::string* error);
    // Binds the gadget to udc (the host sees the device plugged in) / unbinds it.
    bool bind(const std::string& udc, std::string* error);
    bool unbind();

    const std::string& name() const { return name_; }
    std::string functionDir() const { return dir_ + "/functions/" + function_; }

private:
    std::string name_;
    std::string function_;
    std::string dir_;
    bool made_ = false;
};

}  // namespace tavim::kernel

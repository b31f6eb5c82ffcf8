#pragma once
// The device side of a real USB HID device: a configfs gadget with one HID
// function, bound to a dummy_hcd UDC, so the host side is the kernel's own
// USB stack (usbhid) with the full sysfs tree of a USB device: idVendor,
// idProduct, bcdDevice, serial, manufacturer, product, the interface.
// Input reports go in through /dev/hidgN; output reports come out there.
// Unbinding the UDC is pulling the plug; binding again plugs it back.
//
// Needs configfs at /sys/kernel/config and the modules libcomposite,
// usb_f_hid and dummy_hcd (one UDC per gadget at a time: dummy_hcd num=2
// gives two).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "configfs_gadget.h"
#include "uhid_device.h"

namespace tavim::kernel {

struct GadgetProfile {
    uint16_t vendor = 0xF2A7;
    uint16_t product = 0x004D;
    uint16_t bcdDevice = 0x0100;
    std::string serial;  // the node is found by it, so keep it unique
    std::string manufacturer = "Kernel Test Maker";
    std::string product_name = "Kernel Test Terminal";
    Bytes descriptor = kTerminalDescriptor;
    unsigned reportLength = 65;  // bytes per interrupt report, report number included
    std::string udc = "dummy_udc.0";
};

class UsbGadget {
public:
    // Builds the gadget in configfs, binds it and waits for the host's
    // hidraw node; ok() says whether all of it worked.
    UsbGadget(std::string name, GadgetProfile profile);
    ~UsbGadget();  // unbinds and removes the gadget
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    bool ok() const { return !node_.empty() && hidg_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& node() const { return node_; }  // the host's /dev/hidrawN
    const GadgetProfile& profile() const { return profile_; }

    // One input report (report number first) written to /dev/hidgN.
    bool sendInput(const Bytes& report);
    // The next output report the host wrote, as the gadget reads it.
    std::optional<Bytes> readOutput(std::chrono::milliseconds timeout);

    // Pulls the plug (the host's node goes away) and plugs it back in.
    bool unplug();
    bool plug();

private:
    bool build();
    void openHidg();
    bool waitForNode();

    ConfigfsGadget gadget_;
    GadgetProfile profile_;
    std::string node_;
    std::string error_;
    int hidg_ = -1;
};

}  // namespace tavim::kernel

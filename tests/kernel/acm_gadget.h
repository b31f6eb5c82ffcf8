#pragma once
// The device side of a real USB serial port: a configfs gadget with one CDC
// ACM function, bound to a dummy_hcd UDC, so the host side is the kernel's
// cdc_acm driver with its /dev/ttyACMn (found by the gadget's serial number
// in sysfs). The gadget's own end is /dev/ttyGSn, set raw here. Unbinding
// the UDC is pulling the adapter: cdc_acm hangs the tty up and removes the
// node at once, while the host still holds it.
//
// Needs configfs at /sys/kernel/config and the modules libcomposite,
// usb_f_acm, cdc-acm and dummy_hcd.

#include <chrono>
#include <string>

#include "configfs_gadget.h"

namespace tavim::kernel {

class AcmGadget {
public:
    // Builds the gadget in configfs, binds it to udc and waits for the
    // host's tty; ok() says whether all of it worked.
    AcmGadget(std::string name, std::string serial, std::string udc = "dummy_udc.0");
    ~AcmGadget();  // unbinds and removes the gadget
    AcmGadget(const AcmGadget&) = delete;
    AcmGadget& operator=(const AcmGadget&) = delete;

    bool ok() const { return !hostTty_.empty() && device_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& hostTty() const { return hostTty_; }  // /dev/ttyACMn

    // Bytes the device sends to the host.
    bool send(const std::string& bytes);
    // Pulls the plug; true once the host's node is gone.
    bool unplug();

private:
    bool build();
    bool waitForHostTty();
    void openDeviceSide();

    ConfigfsGadget gadget_;
    std::string serial_;
    std::string udc_;
    std::string hostTty_;
    std::string error_;
    int device_ = -1;  // /dev/ttyGSn
};

}  // namespace tavim::kernel
